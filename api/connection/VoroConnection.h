// The client library's session object: one session with a connection server
// and one relay, the six audio programs of that session and everything the
// application configures about it. Two state machines drive the two links:
// the connection-server machine connects, answers the challenge with an
// RSA-encrypted log-in and obtains relay tickets; the relay machine connects
// to the relay of the front ticket, presents it, and once accepted registers
// the six audio programs for UDP and reports the session as connected. Each
// machine is one enum class moved by one event function (LinkMachines.h);
// everything the session keeps to come back after a loss is one object
// (SessionRecovery.h).
//
// Threads: every operation, handler, dispatch and listener callback of one
// connection runs on the thread that runs its I/O context (Open(true) runs
// that context inline on the caller's thread). Nothing here locks; the links'
// heartbeat threads never touch these members. The six audio programs are
// the one place other threads meet this object: an application thread may
// send audio frames through them and their playout runs on the audio
// timer's thread, so each program holds one lock over its sends and over
// every setter that this thread calls (keys, id, relay address,
// registration). Inside, failures are thrown as VoroException subclasses;
// at this surface they reach the listener as a VoroResponse with success
// false.
//
// Role connections (captioner, encoder, monitor) derive from this class,
// override the virtual hooks and add handlers for their own message types to
// the per-link dispatch (AddCSHandler, AddRSHandler).
#pragma once

#include <openssl/des.h>
#include <sys/select.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "FailureRunLog.h"
#include "NetMessage.h"
#include "NetMessageType.h"
#include "PublicKeyPtr.h"
#include "RTPConnection.h"
#include "RelayConnectNetMessage.h"
#include "LinkMachines.h"
#include "ReconnectTimer.h"
#include "RelayTicketStore.h"
#include "ServerConnection.h"
#include "SessionRecovery.h"
#include "VideoFrameAssembler.h"
#include "VoroAudioFactory.h"
#include "VoroConnectionInfo.h"
#include "VoroEventListener.h"
#include "VoroException.h"
#include "VoroExport.h"

namespace VoroAPI {

enum voro_server_target { TARGET_RELAY = 0, TARGET_AUTHENTICATION = 1 };

class VORO_API VoroConnection {
 public:
  // The machines' states as the getters hand them out.
  enum voro_cs_state {
    vcs_START = 0,            // no connection-server link
    vcs_CONNECT_PENDING = 1,  // connect (and TLS handshake) in progress
    vcs_CHALL_WAIT = 2,       // socket established; waiting for the challenge
    vcs_LOGIN_RESP_WAIT = 3,  // log-in sent; waiting for the answer
    vcs_ACTIVE = 4,           // logged in
  };
  enum voro_rs_state {
    vrs_START = 0,            // no relay link
    vrs_CONNECT_PENDING = 1,  // connect (and TLS handshake) in progress
    vrs_TICK_RESP_WAIT = 2,   // ticket presented; waiting for the answer
    vrs_ACTIVE = 3,           // relay accepted the ticket; session connected
  };

  static constexpr int kNumAudioPrograms = 6;
  static constexpr int kIOTimerSeconds = 5;
  // The whole of a blocking Open, connect to connected, unless set otherwise.
  static constexpr int kDefaultBlockingOpenSeconds = 30;
  // The access code every client is in before it joins one.
  static constexpr const char* kDefaultChatAC = "defaultchat";
  // Refused relay tickets in a row after which an opening session gives up,
  // and a recovering one waits before it starts over.
  static constexpr int kMaxTicketRefusals = SessionRecovery::kMaxTicketRefusals;

  using connect_handler_type = ServerConnection::connect_handler_type;
  using ac_handler_type = std::function<void()>;
  using clock_type = std::function<time_t()>;
  // A handler of one message type on one link; the message is its own copy.
  using message_handler_type = std::function<void(DavAde::NetMessage& msg)>;

  // The links and the I/O timer run on the object's own I/O context.
  explicit VoroConnection(std::string sUserDataDirectory);
  // ... or on the caller's, which the caller runs.
  VoroConnection(boost::asio::io_context& userIOS, std::string sUserDataDirectory);
  // Sends nothing and calls no hook or listener: call Close first.
  virtual ~VoroConnection();
  VoroConnection(const VoroConnection&) = delete;
  VoroConnection& operator=(const VoroConnection&) = delete;

  // Loss hooks: the link is already closed or lost when they are called.
  virtual void ConnectionBroken_CS();
  virtual void ConnectionBroken_RS();
  // Session hooks, called with a copy of the message parsed into its class.
  virtual void DoConnectionSuccess();
  virtual void DoReconnectComplete();
  virtual void DoProcessCaptionNetMsg(DavAde::NetMessage msg);
  virtual void DoProcessChatNetMsg(DavAde::NetMessage msg);
  virtual void DoProcessAccessRespNetMsg(DavAde::NetMessage msg);
  virtual void DoProcessVideoNetMsg(DavAde::NetMessage msg);
  virtual void DoProcessRedirect(DavAde::NetMessage msg);
  virtual void DoProcessExtendedNetMsg(DavAde::NetMessage msg);
  virtual bool inStandby();

  // ---- opening and closing
  // Starts a session; with bBlocking runs the I/O context inline until the
  // session is connected, has failed, or the blocking deadline has passed.
  // Refusals and failures go to the listener's OnConnectionError.
  void Open(bool bBlocking);
  // Ends the session; sends nothing, calls no listener.
  void Close();

  // ---- settings (take effect at the next connect)
  void SetLoginInfo(const VoroLoginInfo& vl) { _vl = vl; }
  VoroLoginInfo& GetLoginInfo() { return _vl; }
  void SetConnectionInfo(const VoroConnectionInfo& vci);
  VoroConnectionInfo& GetConnectionInfo() { return _vci; }
  void AddAlternateServer(const VoroConnectionInfo& vci);
  void ClearAlternateServers();
  void EnableAlternateServerUse(bool bUseAlternates);
  void EnableAlternateServerUse(bool bUseAlternates, std::string sAlternateFilename);
  void SetVoroEventListener(VoroEventListener* listener) { _vel = listener; }
  void SetVersionStr(std::string productStr, std::string verStr);
  void SetAutoAsyncLooping(bool b);
  void SetAutoReconnectOnForcedLogout(bool b) { _bAutoReconnectOnForcedLogout = b; }
  bool GetAutoReconnectOnForcedLogout() const { return _bAutoReconnectOnForcedLogout; }
  void set_cs_connect_handler(connect_handler_type h) { _csConnectHandler = std::move(h); }
  void set_rs_connect_handler(connect_handler_type h) { _rsConnectHandler = std::move(h); }
  void set_ac_connect_handler(ac_handler_type h) { _acConnectHandler = std::move(h); }
  void defaultACConnectHandler() {}
  // Authorities trusted for TLS server certificates besides the system's own.
  void SetTrustedCAFile(const std::string& path);
  // The name a TLS server's certificate must carry, when not the address text.
  void SetVerifyHostName(const std::string& name);
  // The overall limit of a blocking Open.
  void SetBlockingOpenTimeout(std::chrono::seconds limit) { _tdBlockingOpen = limit; }
  // The seconds clock of tickets and idle checks (tests inject one).
  void SetClock(clock_type clock);
  // The timer and clock of the waits between automatic attempts (tests
  // inject one); call before Open.
  void SetReconnectTimer(std::unique_ptr<ReconnectTimer> timer);

  // ---- getters
  std::string GetCurrentAccessCode() const { return _sCurrentAC; }
  bool IsActiveCaptioner() const { return _bActiveCaptioner; }
  bool IsConnectedToEnc() const { return _bEncoderConnected; }
  int getServiceType() const { return _nServiceType; }
  bool bConnectionReady() const { return _rs.state() == RsState::kActive; }
  // Something sent on the relay link has not yet been written to its socket
  // (Close drops it): a caller that must get a last message out waits for
  // this to turn false first.
  bool bRelayHasUnsentData();
  bool bConnectionActiveOrPending() const { return _rs.state() != RsState::kStart || _cs.state() != CsState::kStart; }
  uint32_t GetCurrentID() const { return _nID; }
  int GetCurrentRelayID() const { return _nConnectedToRelayID; }
  int GetMessageCounter() const { return _msgCounter; }
  int getNetMsgId() const { return _scConn.GetNetMsgID(); }
  std::string getCurrentAuthServerAddr() const;
  std::string GetCurrentServerName() const { return getCurrentAuthServerAddr(); }
  std::string getCurrentCCGatewayAddr() const;
  boost::asio::io_context& GetBoostIOService() { return _scConn.GetBoostIOService(); }
  boost::asio::any_io_executor GetBoostExecutor() { return _scConn.GetBoostExecutor(); }
  voro_cs_state GetCSState() const { return static_cast<voro_cs_state>(_cs.state()); }
  voro_rs_state GetRSState() const { return static_cast<voro_rs_state>(_rs.state()); }
  SessionRecovery::Phase GetRecoveryPhase() const { return _recovery.phase(); }
  int getRelayId() const { return _relayTickets.GetRelayID(); }
  // Why no connection-server key could be read (the file looked at and
  // what was wrong with it); empty when one was.
  const std::string& GetPublicKeyProblem() const { return _sPublicKeyProblem; }
  // The servers file path (directory and file name).
  std::string ServersFilePath() const;
  const std::deque<std::string>& ServerQueue() const { return _serverQ; }

  // ---- descriptors for applications with their own select loop
  void GetFDSet(fd_set* set, int old_max_fd, int* new_max_fd);
  int CheckFDSet(fd_set* set);
  bool CheckInbox();

  // ---- audio and video switches (programs 0-5; larger numbers do nothing)
  void SetAudioPlayer(unsigned prog_num, VoroAudioPlayer* player, VoroCodecV1* codec);
  void SetAudioPlayer(VoroAudioPlayer* player, VoroCodecV1* codec) { SetAudioPlayer(0, player, codec); }
  void SetAudioPlayer(VoroAudioPlayer* player) { SetAudioPlayer(0, player, nullptr); }
  void EnableAudioRx(unsigned prog_idx);
  void EnableAudio() { EnableAudioRx(0); }
  void DisableAudioRx(unsigned prog_idx);
  void DisableAudio();
  void setAudioRestartTimeout(unsigned prog_idx, unsigned nSecs);
  void EnableRTPPassthrough(unsigned prog_num, bool bEnable);
  void EnableRTPPassthrough(bool bEnable) { EnableRTPPassthrough(0, bEnable); }
  void SetLocalAudioPort(unsigned prog_num, int nHostPortNum);
  void SetLocalAudioPort(int nHostPortNum) { SetLocalAudioPort(0, nHostPortNum); }
  void EnableVideoDecode() { _bVideoDecodeEnabled = true; }
  void DisableVideoDecode() { _bVideoDecodeEnabled = false; }
  RTPConnection& AudioProgram(unsigned prog_idx) { return _rtpAudio[prog_idx % kNumAudioPrograms]; }

  // ---- inbox and loops
  // Arms the reads the machine states allow, and the 5 s timer; false when
  // no read is outstanding.
  bool BeginAsyncRead();
  void CancelAsyncRead();
  // Runs a pending blocking open first; then one inbox pass. Messages dispatched.
  int ProcessInbox();
  int ProcessInboxInternal();

  // ---- for role connections and session services
  // Sends on one link, stamping this client's id. Throw VoroNoConnectionException
  // when the link is not up.
  void SendToCS(DavAde::NetMessage& msg);
  void SendToRS(DavAde::NetMessage& msg);
  // The credentials for requests on the relay link: the password field
  // stays empty, since only the log-in to the connection server needs it.
  VoroLoginInfo RelayLoginInfo() const;
  // Adds or replaces the handler of one message type on one link; the
  // built-in handlers of the log-in, tickets and relay answer stay first.
  void AddCSHandler(long type, const char* name, message_handler_type handler);
  void AddRSHandler(long type, const char* name, message_handler_type handler);
  // Whether a server-class message on the relay link is the connection
  // server's (or the relay's own), not a client's.
  bool IsFromServer(const DavAde::NetMessage& msg) const;
  // A posted task that does nothing once the connection is gone.
  void Post(std::function<void()> task);

  // ---- session services (requests on the relay link)
  // A change while another is unanswered is refused (listener told, if set).
  void ChangeAccessCode(std::string sNewAccessCode);
  // 0 sent; 1 or 2 refused (see SessionRequestGuards.h); 3 relay link broken.
  int StartCaptionControl();
  int EndCaptionControl();
  // Bytes longer than one message go out in several, cut between pairs.
  void SendCaptionCommands(const char* data, int len);
  void SendCaptionFeedback(const char* data, int len);
  void SendChatMessage(const std::string& sText);
  void SendVersionQuery();
  // The caller keeps the messages; link failures are logged, never thrown.
  void SendCustomNetMessages(DavAde::NetMessage** msgs, int len, voro_server_target target);
  void SendCustomNetMessage(DavAde::NetMessage* msg, voro_server_target target);

  // ---- state machines
  void ConnectToCS();
  void SendLogin(int nChallenge);
  void RequestNewConnectionTickets();
  void RequestNewUDPTickets();
  void ConnectToRS();
  // Never throws: a program that cannot register is logged and left out.
  void RegisterUDP();
  void DisconnectFromCS();
  void DisconnectFromRS();
  void ProcessCSMessage(DavAde::NetMessage msg);
  void ProcessRSMessage(DavAde::NetMessage msg);
  void defaultCSConnectHandler(const boost::system::error_code& ec, bool bTimedOut);
  void defaultRSConnectHandler(const boost::system::error_code& ec, bool bTimedOut);
  void SwitchServers();
  void PopulateServerList();
  bool _bReadPublicKey();

 protected:
  // Takes (true) or gives up caption control; the result as the two above.
  int RequestCaptionControl(bool bTake);
  // Reports a failure to the listener, if one is set.
  void ReportConnectionError(VoroException& e);
  void ReportConnectionSuccess();
  // A connect to the connection server failed for a socket reason.
  void ReportSocketFailure();
  // Steps of connection-server attempts that only repeat a failure already said go unlogged.
  void QuietRepeatedAttempts(bool bQuiet);
  void _sessionStateLost();
  // The next step of a recovery after the back-off's wait; a newer call
  // replaces a waiting one.
  void ScheduleResume();
  // Whatever the session lacks next: the relay of a valid ticket, new
  // tickets, or the connection server.
  void ResumeSession();
  void ReconnectToCS();
  // Close one link and move its machine by ev (kClosed when ev does not
  // fit the state the link was in).
  void CloseCSLink(CsEvent ev);
  void CloseRSLink(RsEvent ev);
  // A logout that the connection server sent through the relay.
  void ForcedLogout();

  // Built-in per-link dispatch rows; handlers added by AddCSHandler /
  // AddRSHandler come after them, DoProcessExtendedNetMsg last.
  struct DispatchRow {
    long type;
    const char* name;
    void (VoroConnection::*handler)(DavAde::NetMessage& msg);
  };
  struct AddedHandler {
    const char* name;
    message_handler_type handler;
  };

  void OnChallenge(DavAde::NetMessage& msg);
  void OnLoginAnswer(DavAde::NetMessage& msg);
  void OnConnectOrder(DavAde::NetMessage& msg);
  void OnServerList(DavAde::NetMessage& msg);
  void OnAccessResponse(DavAde::NetMessage& msg);
  void OnCSHeartbeat(DavAde::NetMessage& msg);
  void OnServerNotice(DavAde::NetMessage& msg);
  void OnRelayAnswer(DavAde::NetMessage& msg);
  void OnForcedLogout(DavAde::NetMessage& msg);
  void OnChat(DavAde::NetMessage& msg);
  void OnCaption(DavAde::NetMessage& msg);
  void OnEncoderResponse(DavAde::NetMessage& msg);
  void OnCaptionResponse(DavAde::NetMessage& msg);
  void OnRSHeartbeat(DavAde::NetMessage& msg);
  void OnVideoFeedback(DavAde::NetMessage& msg);
  void OnVersionNotice(DavAde::NetMessage& msg);
  void OnRedirect(DavAde::NetMessage& msg);
  void OnMultiServiceEncoderResponse(DavAde::NetMessage& msg);
  void OnStatusPost(DavAde::NetMessage& msg);
  [[nodiscard]] bool Dispatch(const DispatchRow* rows, size_t nRows, const std::map<long, AddedHandler>& added,
                              DavAde::NetMessage& msg);

  void ProcessInboxAsyncReturnCS(const boost::system::error_code& ec, size_t nBytes);
  void ProcessInboxAsyncReturnRS(const boost::system::error_code& ec, size_t nBytes);
  void ProcessInboxAsyncReturn(ServerConnection& link, size_t nBytes);
  // One inbox pass of the asynchronous loop, then the next reads.
  void RunAsyncInboxPass();
  void _asyncIOTimeout(const boost::system::error_code& ec);
  void BlockingConnectionLoop();
  void AfterFailedBlockingOpen();
  void InitVars();
  void ApplyLinkSettings(ServerConnection& link);
  void RegisterProgram(unsigned i, uint32_t addr, const std::string& sRelay, uint16_t nPort,
                       const boost::asio::ip::address_v4& local, DavAde::RelayConnectNetMessage& registration);
  // This end's address on the relay link, as IPv4; unspecified when unknown.
  boost::asio::ip::address_v4 RelayLinkAddress();
  void ResolveGatewayNames();
  void OnLinkLost(ServerConnection& link);
  bool ValidTicket() { return _relayTickets.bHasValidTicket(); }
  // Wraps a completion so that it does nothing once the connection is gone.
  template <class F>
  auto Alive(F f) {
    return [alive = std::weak_ptr<char>(_pAlive), f = std::move(f)](auto&&... args) mutable {
      if (!alive.expired()) f(std::forward<decltype(args)>(args)...);
    };
  }

  DavAde::Function _fProductFunction;
  std::string _sVersion;
  std::string _sProduct;
  boost::asio::io_context _dfltBoostIOS;
  boost::asio::io_context& _ios;
  // Both public constructors end here; no context (nullptr) means the object's
  // own, which only this constructor may name: the object exists by then.
  VoroConnection(boost::asio::io_context* pUserIOS, std::string sUserDataDirectory);
  ServerConnection _scConn;
  ServerConnection _scRelay;
  std::array<RTPConnection, kNumAudioPrograms> _rtpAudio;
  VoroAudioPlayer* _dfltPlayerForNewPrograms = nullptr;
  VoroCodecV1* _dfltCodecForNewPrograms = nullptr;
  DES_key_schedule _dksClientDESKey{};
  DES_key_schedule _dksAudioDESKey{};
  VideoFrameAssembler _videoAssembler;
  bool _bVideoDecodeEnabled = false;
  std::array<bool, kNumAudioPrograms> _bAudioEnabled{};
  bool _bEncoderConnected = false;
  connect_handler_type _csConnectHandler;
  connect_handler_type _rsConnectHandler;
  ac_handler_type _acConnectHandler;
  VoroLoginInfo _vl;
  VoroConnectionInfo _vci;
  std::vector<VoroConnectionInfo> _vciBackups;
  bool _bIDContinue = false;
  unsigned char _achClientDESKey[8] = {};
  PublicKeyPtr rsaPublicKey;
  std::string _sPublicKeyProblem;
  std::string _sUserDataDirectory;
  std::string _sCurrentAC;
  std::string _sPendingAC;
  uint32_t _nID = 0;
  // Sender id of the connection server's messages, learnt on its own link.
  uint32_t _nServerSenderID = 0;
  bool _bUsingBlockingOpens = false;
  bool _bActiveCaptioner = false;
  std::atomic<bool> _bCaptionControlPending{false};
  int _nServiceType = 1;
  int _msgCounter = 0;
  bool _bAutoAsyncLooping = false;
  bool _bAutoReconnectOnForcedLogout = false;
  VoroEventListener* _vel = nullptr;
  CsMachine _cs;
  RsMachine _rs;
  std::deque<std::string> _serverQ;
  std::deque<std::string> _ccGatewayQ;
  bool _bAlternateServersEnabled = true;
  std::string _sAltServersFilename;
  bool _bCCGatewaySwitchToggle = false;
  bool _relayTicketRequestPending = false;
  // A connect order came since the last granted log-in.
  bool _bTicketSinceLogin = false;
  // The connection server sent a notice while the log-in waited for its answer.
  bool _bNoticeAtLogin = false;
  // A UDP refusal was answered by registering again with the same ticket.
  bool _bUdpRefusalRetried = false;
  RelayTicketStore _relayTickets;
  int _nConnectedToRelayID = 0;
  std::unique_ptr<VoroAudioFactory> _audioFactory;
  boost::asio::deadline_timer _asyncSockTimer;
  bool _bCSAsyncActive = false;
  bool _bRSAsyncActive = false;
  bool _bTimerActive = false;
  // Read generations: a completion of a read cancelled since (its link was
  // closed and maybe opened again) must not touch the flags of a newer one.
  unsigned _nCSReadGen = 0;
  unsigned _nRSReadGen = 0;
  std::string _sTrustedCAFile;
  std::string _sVerifyHostName;
  std::chrono::seconds _tdBlockingOpen{kDefaultBlockingOpenSeconds};
  bool _bInBlockingLoop = false;
  clock_type _clock;
  std::map<long, AddedHandler> _csAdded;
  std::map<long, AddedHandler> _rsAdded;
  SessionRecovery _recovery;
  // A connection server that cannot be reached: every attempt fails alike,
  // one a second or more; the first is said, the rest counted.
  FailureRunLog _csReach{"connection to the connection server"};
  // Declared last, so it goes first: completions check it.
  std::shared_ptr<char> _pAlive;
};

}  // namespace VoroAPI
