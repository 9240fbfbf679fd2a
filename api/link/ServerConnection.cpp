#include "ServerConnection.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/thread.hpp>

#include "HeartbeatNetMessage.h"
#include "Ipv4Text.h"
#include "LogPrint.h"
#include "VoroException.h"

namespace VoroAPI {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

// Wraps a completion so that it does nothing once its link is gone and so
// that nothing it throws leaves io_context::run.
template <class F>
auto Guarded(const std::shared_ptr<char>& alive, F f) {
  return [alive = std::weak_ptr<char>(alive), f = std::move(f)](auto&&... args) mutable {
    if (alive.expired()) return;
    try {
      f(std::forward<decltype(args)>(args)...);
    } catch (const std::exception& e) {
      log->printToLog("ERROR: unexpected failure in a server link completion: %s\n", e.what());
    } catch (...) {
      log->printToLog("ERROR: unexpected failure in a server link completion\n");
    }
  };
}

// A handshake that met no TLS at all: plain bytes where a record was due
// (a plain port answering), or the other end closing without a word of TLS.
bool IsNotTls(const error_code& ec) {
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) return true;
  if (ec.category() != asio::error::get_ssl_category()) return false;
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_RECORD_LENGTH_MISMATCH:
      return true;
    default:
      return false;
  }
}

bool IsAddressText(const std::string& text) {
  error_code ec;
  asio::ip::make_address(text, ec);
  return !ec;
}

}  // namespace

ServerConnection::ServerConnection(asio::io_context& ios)
    : _ios(ios),
      _boostSock(ios),
      _resolver(ios),
      _connectTimer(ios),
      _ttLastMsg(time(nullptr)),
      _clock([] { return time(nullptr); }),
      _pAlive(std::make_shared<char>(0)) {}

ServerConnection::ServerConnection() : ServerConnection(_dfltBoostIOS) {}

ServerConnection::~ServerConnection() {
  _pAlive.reset();
  _bLinkUp = false;
  error_code ec;
  _connectTimer.cancel(ec);
  _resolver.cancel();
  if (IsOpen()) {
    TcpLayer().cancel(ec);
    TcpLayer().close(ec);
  }
  if (_hbThreadPtr && _hbThreadPtr->joinable()) {
    _hbThreadPtr->interrupt();
    _hbThreadPtr->join();
  }
}

ServerConnection::Socket& ServerConnection::TcpLayer() { return _pSSLsock ? _pSSLsock->next_layer() : _boostSock; }

void ServerConnection::SetAddress(const std::string& host, int port) {
  _sHost = host;
  _sPort = std::to_string(port);
}

void ServerConnection::SetAddress(long addr, int port) {
  SetAddress(DavAde::Ipv4Text(static_cast<uint32_t>(addr)), ntohs(static_cast<uint16_t>(port)));
}

void ServerConnection::UseSSL() {
  if (IsOpen()) throw VoroAlreadyConnectedException();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // Nothing older than TLS 1.2 is accepted from a server.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_default_verify_paths();
  if (!_sTrustedCAFile.empty()) ctx->load_verify_file(_sTrustedCAFile);
  _pCtx = ctx;
  _pSSLsock = std::make_shared<TlsStream>(_ios, *_pCtx);
}

void ServerConnection::OpenConnection(connect_handler_type handler) {
  if (_bAttemptOpen) throw VoroConnectPendingException();
  if (IsOpen()) throw VoroAlreadyConnectedException();
  {
    std::lock_guard<std::mutex> lock(_semHBTime);
    _ttLastMsg = _clock();
  }
  _bConnected = false;
  _bHandshaked = false;
  _tlsFailure = TlsFailure::kNone;
  _connectHandler = std::move(handler);
  const unsigned nAttempt = ++_nAttempt;
  _bAttemptOpen = true;
  // An address text needs no look-up; AI_ADDRCONFIG would refuse loopback
  // addresses on a host with nothing but loopback configured.
  const auto flags = IsAddressText(_sHost) ? tcp::resolver::numeric_host : tcp::resolver::address_configured;
  _resolver.async_resolve(_sHost, _sPort, flags,
                          Guarded(_pAlive, [this, nAttempt](const error_code& ec, tcp::resolver::results_type results) {
                            OnResolved(nAttempt, ec, results);
                          }));
}

void ServerConnection::OnResolved(unsigned nAttempt, const error_code& ec, const tcp::resolver::results_type& results) {
  if (nAttempt != _nAttempt || !_bAttemptOpen) return;
  if (ec || results.empty()) {
    ReportOutcome(nAttempt, ec ? ec : error_code(asio::error::host_not_found), false);
    return;
  }
  error_code ignored;
  if (IsOpen()) TcpLayer().close(ignored);
  if (!_sBindAddr.empty()) {
    log->printToLog("TRACE: bind attempt to %s\n", _sBindAddr.c_str());
    error_code bindEc;
    TcpLayer().open(tcp::v4(), bindEc);
    error_code parseEc;
    asio::ip::address local = asio::ip::make_address(_sBindAddr, parseEc);
    if (parseEc) local = asio::ip::address_v4::any();
    if (!bindEc) TcpLayer().bind(tcp::endpoint(local, 0), bindEc);
    if (bindEc) {
      log->printToLog("ERROR: failed to bind to specified local address - %s\n", bindEc.message().c_str());
      TcpLayer().close(ignored);
      ReportOutcome(nAttempt, bindEc, false);
      return;
    }
    const tcp::endpoint bound = TcpLayer().local_endpoint(ignored);
    if (!_bQuietAttempts) {
      log->printToLog("TRACE: successfully bound to %s(%hu)\n", bound.address().to_string().c_str(), bound.port());
    }
  }
  const auto& first = *results.begin();
  if (!_bQuietAttempts) log->printToLog("TRACE: launching async connect to %s\n", first.host_name().c_str());
  TcpLayer().async_connect(first.endpoint(), Guarded(_pAlive, [this, nAttempt, keep = _pSSLsock](const error_code& e) {
                             OnConnected(nAttempt, e);
                           }));
  ArmAttemptTimer(nAttempt, _tdConnectTimeout);
}

void ServerConnection::OnConnected(unsigned nAttempt, const error_code& ec) {
  if (nAttempt != _nAttempt || !_bAttemptOpen) return;
  if (ec == asio::error::operation_aborted) {
    _bConnected = false;
    return;
  }
  if (ec) {
    _bConnected = false;
    CancelAttemptTimer();
    ReportOutcome(nAttempt, ec, false);
    return;
  }
  _bConnected = true;
  log->printToLog("TRACE: connect succeeded\n");
  error_code ignored;
  TcpLayer().set_option(tcp::no_delay(true), ignored);
  TcpLayer().set_option(asio::socket_base::send_buffer_size(1048576), ignored);
  CancelAttemptTimer();
  if (!_pSSLsock) {
    _bms = BoostMessageSocket(&_boostSock);
    FinishConnected(nAttempt);
    return;
  }
  const std::string name = VerifyName();
  _pSSLsock->set_verify_mode(asio::ssl::verify_peer);
  _pSSLsock->set_verify_callback(
      [this, alive = std::weak_ptr<char>(_pAlive)](bool bPreverified, asio::ssl::verify_context& ctx) {
        return !alive.expired() && VerifyCertificate(bPreverified, ctx);
      });
  // OpenSSL's matching of the certificate to the name: an address only
  // against address entries, a name against the DNS entries (the common name
  // only when there are none), a wildcard only in the first label. A name
  // also tells hosts that serve several certificates which one we want.
  SSL* ssl = _pSSLsock->native_handle();
  if (!name.empty() && IsAddressText(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else if (!name.empty()) {
    SSL_set1_host(ssl, name.c_str());
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
  _pSSLsock->async_handshake(asio::ssl::stream_base::client,
                             Guarded(_pAlive, [this, nAttempt, keep = _pSSLsock](const error_code& e) {
                               OnHandshake(nAttempt, e);
                             }));
  ArmAttemptTimer(nAttempt, _tdHandshakeTimeout);
}

void ServerConnection::OnHandshake(unsigned nAttempt, const error_code& ec) {
  if (nAttempt != _nAttempt || !_bAttemptOpen) return;
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    log->printToLog("SSL connection failed on socket %d due to error '%s'\n", GetSocketHandle(), ec.message().c_str());
    if (_tlsFailure == TlsFailure::kNone) _tlsFailure = IsNotTls(ec) ? TlsFailure::kNotTls : TlsFailure::kOther;
    CancelAttemptTimer();
    CloseLink();
    ReportOutcome(nAttempt, ec, false);
    return;
  }
  _bHandshaked = true;
  _bms = BoostMessageSocket(_pSSLsock);
  log->printToLog("SSL connection completed on socket %d\n", GetSocketHandle());
  FinishConnected(nAttempt);
}

void ServerConnection::FinishConnected(unsigned nAttempt) {
  if (_bAsyncReadOnly) _bms.lockSocketForReads();
  {
    std::lock_guard<std::mutex> lock(_semHBTime);
    _ttLastMsg = _clock();
  }
  _bLinkUp = true;
  try {
    StartHeartbeatThread();
  } catch (const VoroException&) {
    CloseLink();
    ReportOutcome(nAttempt, error_code(asio::error::no_memory), false);
    return;
  }
  ReportOutcome(nAttempt, error_code(), false);
}

std::string ServerConnection::VerifyName() const { return _sVerifyHostName.empty() ? _sHost : _sVerifyHostName; }

bool ServerConnection::VerifyCertificate(bool bPreverified, asio::ssl::verify_context& ctx) {
  X509_STORE_CTX* store = ctx.native_handle();
  const std::string name = VerifyName();
  if (!bPreverified) {
    const int err = X509_STORE_CTX_get_error(store);
    // The name check set on the handshake fails the leaf this way.
    if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      log->printToLog("ERROR: server certificate does not match %s\n", name.c_str());
      _tlsFailure = TlsFailure::kHostNameMismatch;
      return false;
    }
    log->printToLog("ERROR: server certificate not trusted: %s\n", X509_verify_cert_error_string(err));
    _tlsFailure = TlsFailure::kCertificateUntrusted;
    return false;
  }
  // Without a name there is nothing the certificate could be checked against.
  if (X509_STORE_CTX_get_error_depth(store) == 0 && name.empty()) {
    log->printToLog("ERROR: server certificate does not match %s\n", name.c_str());
    _tlsFailure = TlsFailure::kHostNameMismatch;
    return false;
  }
  return true;
}

void ServerConnection::ArmAttemptTimer(unsigned nAttempt, boost::posix_time::time_duration td) {
  const unsigned nGen = ++_nTimerGen;
  if (_attemptTimer) {
    _attemptTimer(td, Guarded(_pAlive, [this, nAttempt, nGen] { OnAttemptTimer(nAttempt, nGen, error_code()); }));
    return;
  }
  error_code ignored;
  _connectTimer.expires_from_now(td, ignored);
  _connectTimer.async_wait(Guarded(_pAlive, [this, nAttempt, nGen](const error_code& ec) {
    OnAttemptTimer(nAttempt, nGen, ec);
  }));
}

void ServerConnection::CancelAttemptTimer() {
  ++_nTimerGen;
  error_code ignored;
  _connectTimer.cancel(ignored);
}

void ServerConnection::OnAttemptTimer(unsigned nAttempt, unsigned nTimerGen, const error_code& ec) {
  if (nAttempt != _nAttempt || nTimerGen != _nTimerGen || !_bAttemptOpen) return;
  if (ec == asio::error::operation_aborted) return;
  log->printToLog(ec ? "WARNING: error on connect timer\n" : "TRACE: connect attempt timed out\n");
  if (IsOpen()) {
    error_code ignored;
    TcpLayer().cancel(ignored);
  }
  ReportOutcome(nAttempt, ec, true);
}

void ServerConnection::ReportOutcome(unsigned nAttempt, const error_code& ec, bool bTimedOut) {
  if (nAttempt != _nAttempt || !_bAttemptOpen) return;
  _bAttemptOpen = false;
  const connect_handler_type handler = _connectHandler;
  if (!handler) return;
  try {
    handler(ec, bTimedOut);
  } catch (const std::exception& e) {
    log->printToLog("ERROR: connect handler failed: %s\n", e.what());
  } catch (...) {
    log->printToLog("ERROR: connect handler failed\n");
  }
}

void ServerConnection::SendNetMsg(DavAde::NetMessage* msg) { SendNetMsgs(&msg, 1); }

void ServerConnection::SendNetMsgs(DavAde::NetMessage** msgs, int count) {
  std::string frames;
  const int nSender = _nSenderID;
  for (int i = 0; i < count; ++i) {
    if (nSender >= 0) msgs[i]->ChangeSenderID(static_cast<uint32_t>(nSender));
    msgs[i]->GetSendBuffer(true, frames);
  }
  if (!_bLinkUp) {
    log->printToLog(
        "Asked to send message to Voro server not currently connected, passing up exception for handling\n");
    throw VoroNoConnectionException();
  }
  std::lock_guard<std::mutex> lock(_sockWriteSemaphore);
  _sWriteWaiting += frames;
  if (!_pWriteBuffer) StartWriteLocked();
}

void ServerConnection::StartWriteLocked() {
  _pWriteBuffer = std::make_shared<std::string>(std::move(_sWriteWaiting));
  _sWriteWaiting.clear();
  // Only the I/O thread touches the socket: from there this runs at once,
  // from any other thread it is posted.
  asio::dispatch(_ios, Guarded(_pAlive, [this, pBuf = _pWriteBuffer] { DoWrite(pBuf); }));
}

void ServerConnection::DoWrite(std::shared_ptr<std::string> pBuf) {
  if (!_bLinkUp) {
    // Closed since the bytes were queued; they go with the link. Posted,
    // since the caller may hold the write lock.
    asio::post(_ios, Guarded(_pAlive, [this, pBuf] {
                 std::lock_guard<std::mutex> lock(_sockWriteSemaphore);
                 if (_pWriteBuffer == pBuf) _pWriteBuffer.reset();
               }));
    return;
  }
  auto done = Guarded(_pAlive, [this, pBuf, keep = _pSSLsock](const error_code& ec, size_t n) {
    OnWritten(pBuf, ec, n);
  });
  if (_pSSLsock) {
    asio::async_write(*_pSSLsock, asio::buffer(*pBuf), std::move(done));
  } else {
    asio::async_write(_boostSock, asio::buffer(*pBuf), std::move(done));
  }
}

void ServerConnection::OnWritten(std::shared_ptr<std::string> pBuf, const error_code& ec, size_t nWritten) {
  bool bBroken = false;
  {
    std::lock_guard<std::mutex> lock(_sockWriteSemaphore);
    // A write of a link closed meanwhile: its bytes went with it.
    if (pBuf != _pWriteBuffer) return;
    const size_t nNoted = pBuf->size();
    _pWriteBuffer.reset();
    if (ec == asio::error::operation_aborted) {
      log->printToLog("write operation aborted\n");
    } else if (ec) {
      log->printToLog("ERROR: write: %s\n", ec.message().c_str());
      bBroken = true;
    } else if (nWritten < nNoted) {
      log->printToLog("ERROR: write: only %zu of %zu bytes sent\n", nWritten, nNoted);
      bBroken = true;
    } else if (!_sWriteWaiting.empty()) {
      StartWriteLocked();
    }
  }
  // A failed write loses the link now rather than at the idle time-out.
  if (bBroken) ReportLoss(ec ? ec : error_code(asio::error::broken_pipe));
}

void ServerConnection::ReportLoss(const error_code& ec) {
  CloseLink();
  if (!_lossHandler) return;
  try {
    _lossHandler(ec);
  } catch (const std::exception& e) {
    log->printToLog("ERROR: link loss handler failed: %s\n", e.what());
  } catch (...) {
    log->printToLog("ERROR: link loss handler failed\n");
  }
}

bool ServerConnection::RecvNetMsg(DavAde::NetMessage& msg) {
  bool bOk = false;
  try {
    bOk = _bms.ReadSocket();
  } catch (const boost::system::system_error& e) {
    log->printToLog("DEBUG: read from server failed: %s\n", e.what());
  }
  if (!bOk) {
    log->printToLog("DEBUG: socket %d detected closed\n", _boostSock.is_open() ? _boostSock.native_handle() : -1);
    CloseLink();
    throw VoroBrokenConnectionException();
  }
  if (!_bms.GetCompleteMessage(msg)) return false;
  std::lock_guard<std::mutex> lock(_semHBTime);
  _ttLastMsg = _clock();
  return true;
}

bool ServerConnection::HasData() {
  if (!IsOpen() || !IsConnected()) return false;
  // One read may carry several frames: those after the first are data too,
  // or they would wait for the next bytes to arrive (a heartbeat seconds on).
  if (_bms.HoldsUnframedBytes()) return true;
  if (_bAsyncReadOnly) return false;
  int nUnread = 0;
  if (ioctl(TcpLayer().native_handle(), FIONREAD, &nUnread) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "FIONREAD");
  }
  return nUnread > 0;
}

bool ServerConnection::CheckHeartbeat() {
  if (!IsOpen() || !IsConnected()) return false;
  time_t ttLast = 0;
  {
    std::lock_guard<std::mutex> lock(_semHBTime);
    ttLast = _ttLastMsg;
  }
  if (_clock() > ttLast + SERVER_IDLE_TIMEOUT - 1) {
    log->printToLog("Voro component socket has reached idle timeout, will attempt to reopen when needed\n");
    StopHeartbeatThread();
    throw VoroIdleTimeoutException();
  }
  if (!_hbThreadPtr || !_bHBRunning) throw VoroIdleTimeoutException();
  return true;
}

void ServerConnection::CloseConnection() {
  if (_bAttemptOpen) {
    // The attempt still owes its handler an outcome: aborted by the owner.
    _bAttemptOpen = false;
    asio::post(_ios, Guarded(_pAlive, [handler = _connectHandler] {
                 if (handler) handler(asio::error::operation_aborted, false);
               }));
  }
  CloseLink();
}

void ServerConnection::CloseLink() {
  CancelAttemptTimer();
  _bLinkUp = false;
  if (_hbThreadPtr && _hbThreadPtr->joinable()) {
    log->printToLog("DEBUG: attempting to join heartbeat thread\n");
    log->printToLog(StopHeartbeatThread() ? "DEBUG: hb thread joined\n" : "WARNING: hb thread join timed out\n");
  }
  if (IsOpen()) {
    error_code ec;
    TcpLayer().cancel(ec);
    TcpLayer().close(ec);
    if (ec) log->printToLog("ERROR: closing server socket: %s\n", ec.message().c_str());
  }
  _bConnected = false;
  _bHandshaked = false;
  _pSSLsock.reset();
  std::lock_guard<std::mutex> lock(_sockWriteSemaphore);
  _sWriteWaiting.clear();
  _pWriteBuffer.reset();
}

bool ServerConnection::HasUnsentData() {
  std::lock_guard<std::mutex> lock(_sockWriteSemaphore);
  return _pWriteBuffer != nullptr || !_sWriteWaiting.empty();
}

bool ServerConnection::IsConnected() const { return _pSSLsock ? _bHandshaked : _bConnected; }

int ServerConnection::GetSocketHandle() { return IsOpen() ? TcpLayer().native_handle() : -1; }

asio::ip::address ServerConnection::LocalAddress() {
  if (!IsOpen()) return {};
  error_code ec;
  const tcp::endpoint local = TcpLayer().local_endpoint(ec);
  return ec ? asio::ip::address() : local.address();
}

bool ServerConnection::StartAsyncReadSignal(AsyncReadHandler handler) {
  if (!IsOpen()) return false;
  if (_pSSLsock && !_bHandshaked) return false;
  auto done = Guarded(_pAlive, [handler = std::move(handler), keep = _pSSLsock](const error_code& ec, size_t n) {
    handler(ec, n);
  });
  if (_pSSLsock) {
    _pSSLsock->async_read_some(asio::buffer(_asyncbuf), std::move(done));
  } else {
    _boostSock.async_read_some(asio::buffer(_asyncbuf), std::move(done));
  }
  return true;
}

bool ServerConnection::CancelAsyncReadSignal() {
  error_code ignored;
  if (IsOpen()) TcpLayer().cancel(ignored);
  return true;
}

bool ServerConnection::AddAsyncDataToBuffer(size_t n) {
  if (n > sizeof _asyncbuf) return false;
  return _bms.AddAsyncData(_asyncbuf, n);
}

void ServerConnection::UseSocketAsyncOnly(bool b) {
  _bAsyncReadOnly = b;
  if (b) {
    _bms.lockSocketForReads();
  } else {
    _bms.unlockSocketForReads();
  }
}

void ServerConnection::StartHeartbeatThread() {
  if (_hbThreadPtr) {
    // A thread of an earlier connection ends at its next sleep.
    if (_hbThreadPtr->joinable()) {
      _hbThreadPtr->interrupt();
      _hbThreadPtr->join();
    }
    _hbThreadPtr.reset();
  }
  _bHBRunning = true;
  try {
    _hbThreadPtr = std::make_unique<boost::thread>([this] { HeartbeatLoop(); });
  } catch (const boost::thread_resource_error&) {
    _hbThreadPtr.reset();
  }
  if (!_hbThreadPtr || !_hbThreadPtr->joinable()) {
    _bHBRunning = false;
    log->printToLog("ERROR: heartbeat thread startup!\n");
    _hbThreadPtr.reset();
    throw VoroThreadException();
  }
  log->printToLog("TRACE: launched heartbeat thread\n");
}

bool ServerConnection::StopHeartbeatThread() {
  if (!_hbThreadPtr) return false;
  _hbThreadPtr->interrupt();
  return _hbThreadPtr->try_join_for(boost::chrono::seconds(5));
}

void ServerConnection::HeartbeatLoop() {
  try {
    while (_bLinkUp) {
      if (_nSenderID > 0) {
        DavAde::HeartbeatNetMessage heartbeat;
        try {
          SendNetMsg(&heartbeat);
        } catch (const VoroException&) {
          log->printToLog("broken connection - thread HB\n");
          break;
        }
        if (rand() % 4500 == 0) log->printToLog("DEBUG: sending heartbeats\n");
      }
      boost::this_thread::sleep_for(boost::chrono::seconds(HEARTBEAT_SEND_PERIOD));
    }
  } catch (const boost::thread_interrupted&) {
  } catch (const std::exception& e) {
    log->printToLog("ERROR: heartbeat thread: %s\n", e.what());
  }
  _bHBRunning = false;
}

}  // namespace VoroAPI
