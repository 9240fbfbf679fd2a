// One link of the client library to one server over TCP, optionally inside
// TLS: resolve, optional local bind, connect (3 s), TLS handshake (6 s) with
// the server's certificate checked against a host name, framed sends with one
// write in flight, received frames through a BoostMessageSocket, a heartbeat
// thread (every 4 s) and the idle check (10 s without a received message).
//
// Threads: the owner runs the link's I/O context on one thread (the I/O
// thread) and calls everything but the sends from it; sends may come from any
// thread and only queue bytes, the socket is only ever touched on the I/O
// thread. Every completion catches what it raises: nothing thrown leaves
// io_context::run. Each connection attempt reports exactly one outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "BoostMessageSocket.h"
#include "NetMessage.h"

namespace boost {
class thread;
}

namespace VoroAPI {

class ServerConnection {
 public:
  using connect_handler_type = std::function<void(const boost::system::error_code& ec, bool bTimedOut)>;
  using AsyncReadHandler = std::function<void(const boost::system::error_code& ec, size_t nBytes)>;
  // Called on the I/O thread when the link breaks under a write; the link is
  // already closed by then.
  using loss_handler_type = std::function<void(const boost::system::error_code& ec)>;
  using clock_type = std::function<time_t()>;
  // Arms the one-shot wait of a connect or hand-shake time-out: fire runs on
  // the link's I/O thread once the time has passed. A wait the link no
  // longer needs may still fire; it then does nothing.
  using attempt_timer_type = std::function<void(boost::posix_time::time_duration, std::function<void()> fire)>;
  using Socket = boost::asio::ip::tcp::socket;
  // Why the last attempt's TLS handshake failed.
  enum class TlsFailure { kNone, kCertificateUntrusted, kHostNameMismatch, kNotTls, kOther };
  using TlsStream = boost::asio::ssl::stream<Socket>;

  static constexpr int _kConnectTimeout = 3;
  static constexpr int _kHandshakeTimeout = 6;
  static constexpr int HEARTBEAT_SEND_PERIOD = 4;
  static constexpr int SERVER_IDLE_TIMEOUT = 10;
  static constexpr size_t kAsyncReadSize = DavAde::NetMessage::nMAX_MSG_LEN;

  explicit ServerConnection(boost::asio::io_context& ios);
  ServerConnection();
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // The host text is also the name the server's certificate must carry,
  // unless SetVerifyHostName names another.
  void SetAddress(const std::string& host, int port);
  // Both in network byte order.
  void SetAddress(long addr, int port);
  void SetBindAddress(const std::string& addr) { _sBindAddr = addr; }
  void SetVerifyHostName(const std::string& name) { _sVerifyHostName = name; }
  // A PEM file of authorities trusted besides the system's own.
  void SetTrustedCAFile(const std::string& path) { _sTrustedCAFile = path; }
  // Prepares TLS for the next attempt; throws boost::system::system_error
  // when the trust store cannot be loaded.
  void UseSSL();
  // Throws VoroAlreadyConnectedException when the link is open and
  // VoroConnectPendingException while an attempt is under way. Closing the
  // link during the attempt reports it as operation aborted.
  void OpenConnection(connect_handler_type handler);

  // Throws VoroNoConnectionException when the link is not connected.
  void SendNetMsgs(DavAde::NetMessage** msgs, int count);
  void SendNetMsg(DavAde::NetMessage* msg);
  // Throws VoroBrokenConnectionException (link closed) on a broken stream.
  bool RecvNetMsg(DavAde::NetMessage& msg);
  // True while RecvNetMsg has bytes to frame without a further read: bytes
  // handed in or left over from one, or (unless async only) unread on the
  // socket.
  bool HasData();
  // False when not connected; throws VoroIdleTimeoutException when idle or
  // when the heartbeat thread has ended.
  bool CheckHeartbeat();
  void CloseConnection();
  bool IsConnected() const;
  // Bytes queued or in flight that have not yet reached the socket.
  bool HasUnsentData();
  // kNone unless the last attempt failed in its TLS handshake.
  TlsFailure LastTlsFailure() const { return _tlsFailure; }
  int GetSocketHandle();
  // The address this end of the link has; unspecified while it is closed.
  boost::asio::ip::address LocalAddress();
  void SetNetMsgID(int id) { _nSenderID = id; }
  int GetNetMsgID() const { return _nSenderID; }

  bool StartAsyncReadSignal(AsyncReadHandler handler);
  bool CancelAsyncReadSignal();
  [[nodiscard]] bool AddAsyncDataToBuffer(size_t n);
  void UseSocketAsyncOnly(bool b);
  const char* AsyncReadBuffer() const { return _asyncbuf; }

  boost::asio::io_context& GetBoostIOService() { return _ios; }
  boost::asio::io_context::executor_type GetBoostExecutor() { return _ios.get_executor(); }

  void set_loss_handler(loss_handler_type handler) { _lossHandler = std::move(handler); }
  // The seconds clock of the idle check (tests inject one).
  void SetClock(clock_type clock) { _clock = std::move(clock); }
  // A timer of the test's own for the attempt time-outs, in place of one
  // on the I/O context.
  void SetAttemptTimer(attempt_timer_type arm) { _attemptTimer = std::move(arm); }
  // Shorter attempt time-outs for tests; the defaults are 3 s and 6 s.
  void SetAttemptTimeouts(boost::posix_time::time_duration connect, boost::posix_time::time_duration handshake) {
    _tdConnectTimeout = connect;
    _tdHandshakeTimeout = handshake;
  }
  // While an attempt only repeats one already said to fail, its steps are
  // not logged.
  void SetQuietAttempts(bool bQuiet) { _bQuietAttempts = bQuiet; }

 private:
  Socket& TcpLayer();
  bool IsOpen() { return TcpLayer().is_open(); }
  void OnResolved(unsigned nAttempt, const boost::system::error_code& ec,
                  const boost::asio::ip::tcp::resolver::results_type& results);
  void OnConnected(unsigned nAttempt, const boost::system::error_code& ec);
  void OnHandshake(unsigned nAttempt, const boost::system::error_code& ec);
  void OnAttemptTimer(unsigned nAttempt, unsigned nTimerGen, const boost::system::error_code& ec);
  void ArmAttemptTimer(unsigned nAttempt, boost::posix_time::time_duration td);
  void CancelAttemptTimer();
  // The one outcome of the current attempt; later calls do nothing.
  void ReportOutcome(unsigned nAttempt, const boost::system::error_code& ec, bool bTimedOut);
  void FinishConnected(unsigned nAttempt);
  std::string VerifyName() const;
  bool VerifyCertificate(bool bPreverified, boost::asio::ssl::verify_context& ctx);

  void StartWriteLocked();
  void DoWrite(std::shared_ptr<std::string> pBuf);
  void OnWritten(std::shared_ptr<std::string> pBuf, const boost::system::error_code& ec, size_t nWritten);
  void ReportLoss(const boost::system::error_code& ec);

  void StartHeartbeatThread();
  bool StopHeartbeatThread();
  void HeartbeatLoop();
  void CloseLink();

  boost::asio::io_context _dfltBoostIOS;
  boost::asio::io_context& _ios;
  std::shared_ptr<TlsStream> _pSSLsock;
  std::shared_ptr<boost::asio::ssl::context> _pCtx;
  Socket _boostSock;
  boost::asio::ip::tcp::resolver _resolver;
  std::string _sHost;
  std::string _sPort;
  boost::asio::deadline_timer _connectTimer;
  bool _bConnected = false;
  bool _bHandshaked = false;
  BoostMessageSocket _bms;
  bool _bAsyncReadOnly = false;
  time_t _ttLastMsg = 0;
  std::unique_ptr<boost::thread> _hbThreadPtr;
  std::atomic<bool> _bHBRunning{false};
  std::mutex _sockWriteSemaphore;
  std::mutex _semHBTime;
  std::atomic<int> _nSenderID{-1};
  // Open and connected (handshaked for TLS), for the threads that send.
  std::atomic<bool> _bLinkUp{false};
  std::string _sBindAddr;
  std::string _sVerifyHostName;
  std::string _sTrustedCAFile;
  char _asyncbuf[kAsyncReadSize] = {};
  // The bytes of the write in flight; null when none is.
  std::shared_ptr<std::string> _pWriteBuffer;
  std::string _sWriteWaiting;

  // Attempt bookkeeping, so that exactly one outcome reaches the handler.
  connect_handler_type _connectHandler;
  unsigned _nAttempt = 0;
  bool _bAttemptOpen = false;
  bool _bQuietAttempts = false;
  unsigned _nTimerGen = 0;
  TlsFailure _tlsFailure = TlsFailure::kNone;
  boost::posix_time::time_duration _tdConnectTimeout = boost::posix_time::seconds(_kConnectTimeout);
  boost::posix_time::time_duration _tdHandshakeTimeout = boost::posix_time::seconds(_kHandshakeTimeout);

  loss_handler_type _lossHandler;
  clock_type _clock;
  attempt_timer_type _attemptTimer;
  // Completions check it, so that none touches a destroyed link.
  std::shared_ptr<char> _pAlive;
};

}  // namespace VoroAPI
