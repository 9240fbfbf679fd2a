// The client DES key must pass the checked DES key set-up, deprecated in
// OpenSSL 3 but the form the wire keys are made in.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "VoroConnection.h"

#include <cstring>

#include <boost/asio/post.hpp>

#include "ClientFiles.h"
#include "LogPrint.h"
#include "LoginMessage.h"
#include "ServerQueues.h"

namespace VoroAPI {

// Passing nullptr selects the object's own _dfltBoostIOS in the protected constructor, which does
// all the set-up. The choice is made there because a member cannot be named before the object
// exists.
VoroConnection::VoroConnection(std::string sUserDataDirectory)
    : VoroConnection(nullptr, std::move(sUserDataDirectory)) {}

// The context is kept by reference, so it must outlive this object: both links and the I/O timer
// are built on it.
VoroConnection::VoroConnection(boost::asio::io_context& userIOS, std::string sUserDataDirectory)
    : VoroConnection(&userIOS, std::move(sUserDataDirectory)) {}

// _dfltBoostIOS and _ios are declared before the links, so both are set
// before the links take the reference.
VoroConnection::VoroConnection(boost::asio::io_context* pUserIOS, std::string sUserDataDirectory)
    : _fProductFunction(DavAde::Function::lCAPTION),
      _ios(pUserIOS != nullptr ? *pUserIOS : _dfltBoostIOS),
      _scConn(_ios),
      _scRelay(_ios),
      _sUserDataDirectory(UserDataDirectory(sUserDataDirectory)),
      _asyncSockTimer(_ios),
      _clock([] { return time(nullptr); }),
      _pAlive(std::make_shared<char>(0)) {
  SetReconnectTimer(std::make_unique<AsioReconnectTimer>(_ios));
  for (unsigned i = 0; i < kNumAudioPrograms; ++i) _rtpAudio[i].SetProgramIndex(i);
  // InitVars has to run before PopulateServerList, since it sets _sAltServersFilename; without it
  // the servers file path would be the bare directory.
  InitVars();
  PopulateServerList();
  // Both handlers capture this and meet in OnLinkLost, which tells the links apart by the
  // reference it is given.
  _scConn.set_loss_handler([this](const boost::system::error_code&) { OnLinkLost(_scConn); });
  _scRelay.set_loss_handler([this](const boost::system::error_code&) { OnLinkLost(_scRelay); });
}

// Tears down in a fixed order: completions are disarmed first, then the timer, the audio playout
// and the links are stopped while all members still exist.
VoroConnection::~VoroConnection() {
  // Completions wrapped by Alive hold a weak pointer to this token. A cancelled timer wait still
  // has its completion queued, and with the token gone it does nothing instead of touching a
  // destroyed object.
  _pAlive.reset();
  boost::system::error_code ignored;
  _asyncSockTimer.cancel(ignored);
  for (auto& prog : _rtpAudio) prog.StopAudioPlayout();
  _scRelay.CloseConnection();
  _scConn.CloseConnection();
}

// Puts settings, flags, key material and connect handlers at their defaults. It also drops the
// listener and any connect handler the application installed, but leaves the clock, the state
// machines and the server queues alone.
void VoroConnection::InitVars() {
  _vel = nullptr;
  _bAudioEnabled.fill(false);
  // Program 0 alone starts enabled; the other five wait for EnableAudioRx.
  _bAudioEnabled[0] = true;
  _msgCounter = 0;
  _sVersion.clear();
  _sProduct.clear();
  _bVideoDecodeEnabled = false;
  _bAutoAsyncLooping = false;
  _bAutoReconnectOnForcedLogout = false;
  _bCSAsyncActive = _bRSAsyncActive = _bTimerActive = false;
  _relayTicketRequestPending = false;
  _bIDContinue = false;
  _nConnectedToRelayID = 0;
  _bUsingBlockingOpens = false;
  _bActiveCaptioner = false;
  _bCaptionControlPending = false;
  _bEncoderConnected = false;
  _nServiceType = 1;
  _bAlternateServersEnabled = true;
  _sAltServersFilename = kServersFileName;
  _bCCGatewaySwitchToggle = false;
  _fProductFunction = DavAde::Function::lCAPTION;
  (void)_bReadPublicKey();
  // Drawn until the schedule is neither of bad parity nor weak.
  DES_cblock key;
  // DES_set_key_checked returns -1 for bad parity, -2 for a weak key and 0 once the schedule is
  // filled, so any non-zero result draws again. The raw bytes stay in _achClientDESKey and match
  // the schedule when the loop ends.
  do {
    MakeClientDESKey(_achClientDESKey);
    memcpy(key, _achClientDESKey, 8);
  } while (DES_set_key_checked(&key, &_dksClientDESKey) != 0);
  // Audio starts out under the client key, and each program is given that schedule here.
  _dksAudioDESKey = _dksClientDESKey;
  for (auto& prog : _rtpAudio) prog.SetDESKey(_dksAudioDESKey);
  _dfltPlayerForNewPrograms = nullptr;
  _dfltCodecForNewPrograms = nullptr;
  _csConnectHandler = [this](const boost::system::error_code& ec, bool bTimedOut) {
    defaultCSConnectHandler(ec, bTimedOut);
  };
  _rsConnectHandler = [this](const boost::system::error_code& ec, bool bTimedOut) {
    defaultRSConnectHandler(ec, bTimedOut);
  };
  _acConnectHandler = [this] { defaultACConnectHandler(); };
  // SetAudioPlayer uses the factory without a null check, so it must exist before the constructor
  // returns.
  _audioFactory = std::make_unique<VoroAudioFactoryLinux>();
}

// Returns whether a key was loaded. InitVars ignores the result, so a session object can be built
// without a key; the reason then remains in _sPublicKeyProblem for GetPublicKeyProblem.
bool VoroConnection::_bReadPublicKey() {
  // No key is built in: the key pair is each installation's own, so the
  // public half always comes from the user data directory.
  _sPublicKeyProblem.clear();
  rsaPublicKey = LoadServerPublicKey(_sUserDataDirectory + kPublicKeyFileName, &_sPublicKeyProblem);
  if (!rsaPublicKey) log->printToLog("WARNING: no connection server key: %s\n", _sPublicKeyProblem.c_str());
  return rsaPublicKey != nullptr;
}

// The parts are joined with nothing between them, so the stored directory must bring its own
// trailing separator.
std::string VoroConnection::ServersFilePath() const { return _sUserDataDirectory + _sAltServersFilename; }

// Rebuilds both queues from the settings. The front entry is what getCurrentAuthServerAddr and
// getCurrentCCGatewayAddr report as current, so every change to the sources of the queues has to
// end here.
void VoroConnection::PopulateServerList() {
  std::string sCurrent, sCurrentGateway;
  // The present front entries are handed to the builders only while a link is active. During a
  // connect or log-in with neither link active yet, both strings stay empty and the queues are
  // built from the settings alone.
  if (!_serverQ.empty() && (_cs.state() == CsState::kActive || _rs.state() == RsState::kActive)) {
    sCurrent = _serverQ.front();
    if (!_ccGatewayQ.empty()) sCurrentGateway = _ccGatewayQ.front();
  }
  std::vector<std::string> fromFile;
  // Switching alternates off leaves out the file's entries only; servers added by
  // AddAlternateServer are still passed on.
  if (_bAlternateServersEnabled) fromFile = ReadServersFile(ServersFilePath(), true);
  _serverQ = BuildServerQueue(sCurrent, _vci, _vciBackups, fromFile);
  _ccGatewayQ = BuildGatewayQueue(sCurrentGateway, _vci);
}

void VoroConnection::SetConnectionInfo(const VoroConnectionInfo& vci) {
  _vci = vci;
  // Must come before the rebuild, because the gateway queue is built from the addresses in _vci.
  ResolveGatewayNames();
  PopulateServerList();
}

// Replaces gateway names in _vci by their IPv4 text. Edits made through GetConnectionInfo bypass
// both this step and the queue rebuild.
void VoroConnection::ResolveGatewayNames() {
  // Once, here: the audio registrations take numeric addresses only, and a
  // gateway name that the relay link resolved but a registration could not
  // would leave an accepted session half set up.
  if (!_vci._bCCGatewayEnable) return;
  for (std::string* pAddr : {&_vci._sCCGatewayPrimaryAddr, &_vci._sCCGatewayBackupAddr}) {
    if (pAddr->empty()) continue;
    std::string why;
    const std::string resolved = ResolveIPv4(*pAddr, &why);
    // An unresolved name is only logged and stays as it was, so one bad gateway does not stop the
    // other from being resolved.
    if (resolved.empty()) {
      log->printToLog("WARNING: CC gateway %s has no IPv4 address: %s\n", pAddr->c_str(), why.c_str());
    } else if (resolved != *pAddr) {
      log->printToLog("INFO: CC gateway %s is %s\n", pAddr->c_str(), resolved.c_str());
      *pAddr = resolved;
    }
  }
}

// Backups feed the server queue only; the gateway queue is built from _vci alone.
void VoroConnection::AddAlternateServer(const VoroConnectionInfo& vci) {
  _vciBackups.push_back(vci);
  PopulateServerList();
}

void VoroConnection::ClearAlternateServers() {
  _vciBackups.clear();
  PopulateServerList();
}

void VoroConnection::EnableAlternateServerUse(bool bUseAlternates) {
  _bAlternateServersEnabled = bUseAlternates;
  PopulateServerList();
}

// A refused name does not refuse the call: "alt.txt" is taken, "../alt.txt" is logged and the old
// name kept, and bUseAlternates applies either way.
void VoroConnection::EnableAlternateServerUse(bool bUseAlternates, std::string sAlternateFilename) {
  // A name, not a path: the file stays inside the user data directory.
  if (sAlternateFilename.find('/') == std::string::npos && !sAlternateFilename.empty() &&
      sAlternateFilename != "." && sAlternateFilename != "..") {
    _sAltServersFilename = std::move(sAlternateFilename);
  } else {
    log->printToLog("WARNING: servers file name must be a plain file name, keeping %s\n",
                    _sAltServersFilename.c_str());
  }
  EnableAlternateServerUse(bUseAlternates);
}

void VoroConnection::SetVersionStr(std::string productStr, std::string verStr) {
  _sProduct = std::move(productStr);
  _sVersion = std::move(verStr);
}

void VoroConnection::SetAutoAsyncLooping(bool b) {
  _bAutoAsyncLooping = b;
  _scConn.UseSocketAsyncOnly(b);
  _scRelay.UseSocketAsyncOnly(b);
}

void VoroConnection::SetTrustedCAFile(const std::string& path) { _sTrustedCAFile = path; }
void VoroConnection::SetVerifyHostName(const std::string& name) { _sVerifyHostName = name; }

// Ticket store, links and session must share one time source, or their expiry and idle checks
// would disagree. The last call moves the parameter away, so a new recipient belongs above it.
void VoroConnection::SetClock(clock_type clock) {
  _clock = clock;
  _relayTickets.SetClock(clock);
  _scConn.SetClock(clock);
  _scRelay.SetClock(std::move(clock));
}

void VoroConnection::SetReconnectTimer(std::unique_ptr<ReconnectTimer> timer) {
  _recovery.SetTimer(std::move(timer));
}

// The TLS setters store their values in the session only; a link sees them when this runs.
void VoroConnection::ApplyLinkSettings(ServerConnection& link) {
  link.SetTrustedCAFile(_sTrustedCAFile);
  link.SetVerifyHostName(_sVerifyHostName);
}

std::string VoroConnection::getCurrentAuthServerAddr() const { return _serverQ.empty() ? "" : _serverQ.front(); }
std::string VoroConnection::getCurrentCCGatewayAddr() const {
  return _ccGatewayQ.empty() ? "" : _ccGatewayQ.front();
}

// Adds to the caller's set without clearing it, and new_max_fd may be null. With old_max_fd 5 and
// handles 7 and 9 the result is 9; select itself wants that plus one.
void VoroConnection::GetFDSet(fd_set* set, int old_max_fd, int* new_max_fd) {
  int nMax = old_max_fd;
  for (ServerConnection* link : {&_scConn, &_scRelay}) {
    const int fd = link->GetSocketHandle();
    // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set, so such a link
    // is left out here and in CheckFDSet.
    if (fd > 0 && fd < FD_SETSIZE) {
      FD_SET(fd, set);
      if (fd > nMax) nMax = fd;
    }
  }
  if (new_max_fd) *new_max_fd = nMax;
}

// Returns how many of the two links are marked ready, 0 to 2.
int VoroConnection::CheckFDSet(fd_set* set) {
  int n = 0;
  for (ServerConnection* link : {&_scConn, &_scRelay}) {
    const int fd = link->GetSocketHandle();
    if (fd > 0 && fd < FD_SETSIZE && FD_ISSET(fd, set)) ++n;
  }
  return n;
}

bool VoroConnection::CheckInbox() {
  if (_scConn.HasData() || _scRelay.HasData()) return true;
  if (!_scConn.CheckHeartbeat()) return _scRelay.CheckHeartbeat();
  return false;
}

// A null player or codec leaves the present one in place, yet the program gets a new audio timer
// on each call. Program 0 also sets the defaults for new programs, held as plain pointers that
// this class does not own.
void VoroConnection::SetAudioPlayer(unsigned prog_num, VoroAudioPlayer* player, VoroCodecV1* codec) {
  if (prog_num >= kNumAudioPrograms) return;
  RTPConnection& prog = _rtpAudio[prog_num];
  if (player != nullptr) {
    prog.SetAudioPlayer(player);
    if (prog_num == 0) _dfltPlayerForNewPrograms = player;
  }
  if (codec != nullptr) {
    prog.SetAudioCodec(codec);
    if (prog_num == 0) _dfltCodecForNewPrograms = codec;
  }
  prog.SetAudioTimer(_audioFactory->MakeAudioTimer());
}

// Playout starts only with the relay active and an access code other than the default chat one.
// Otherwise the call merely records the wish in _bAudioEnabled.
void VoroConnection::EnableAudioRx(unsigned prog_idx) {
  if (prog_idx >= kNumAudioPrograms) return;
  RTPConnection& prog = _rtpAudio[prog_idx];
  if (!prog.bAudioPlaying() && _rs.state() == RsState::kActive && _sCurrentAC != kDefaultChatAC) {
    log->printToLog("TRACE: starting audio playout on program %u\n", prog_idx);
    // Throws before the flag is set, so a failed start leaves the program's enabled state
    // unchanged.
    if (!prog.StartAudioPlayout()) throw VoroAudioException();
  }
  if (!_bAudioEnabled[prog_idx]) log->printToLog("TRACE: newly enabling audio on program %u\n", prog_idx);
  _bAudioEnabled[prog_idx] = true;
}

void VoroConnection::DisableAudioRx(unsigned prog_idx) {
  if (prog_idx >= kNumAudioPrograms) return;
  if (_rtpAudio[prog_idx].bAudioPlaying()) _rtpAudio[prog_idx].StopAudioPlayout();
  _bAudioEnabled[prog_idx] = false;
}

void VoroConnection::DisableAudio() {
  for (unsigned i = 0; i < kNumAudioPrograms; ++i) DisableAudioRx(i);
}

void VoroConnection::setAudioRestartTimeout(unsigned prog_idx, unsigned nSecs) {
  if (prog_idx >= kNumAudioPrograms) return;
  _rtpAudio[prog_idx].setStartupTimeout(nSecs);
  log->printToLog("INFO: set startup timeout to %u seconds on program idx %u\n", nSecs, prog_idx);
}

void VoroConnection::EnableRTPPassthrough(unsigned prog_num, bool bEnable) {
  if (prog_num < kNumAudioPrograms) _rtpAudio[prog_num].EnablePassthroughMode(bEnable);
}

void VoroConnection::SetLocalAudioPort(unsigned prog_num, int nHostPortNum) {
  if (prog_num < kNumAudioPrograms) _rtpAudio[prog_num].SetLocalPort(nHostPortNum);
}

void VoroConnection::SendToCS(DavAde::NetMessage& msg) { _scConn.SendNetMsg(&msg); }
void VoroConnection::SendToRS(DavAde::NetMessage& msg) { _scRelay.SendNetMsg(&msg); }

VoroLoginInfo VoroConnection::RelayLoginInfo() const { return VoroLoginInfo(_vl._sCompanyName, _vl._sUserName, ""); }

// One handler per type and link: a second call for the same type replaces the first. The name is
// stored as a bare pointer, so it should be a string literal or live as long as the entry.
void VoroConnection::AddCSHandler(long type, const char* name, message_handler_type handler) {
  _csAdded[type] = AddedHandler{name, std::move(handler)};
}

void VoroConnection::AddRSHandler(long type, const char* name, message_handler_type handler) {
  _rsAdded[type] = AddedHandler{name, std::move(handler)};
}

// The task is always queued, never run inside this call, so it needs a running I/O context and
// sees whatever state the session has by then.
void VoroConnection::Post(std::function<void()> task) {
  boost::asio::post(_ios, Alive([task = std::move(task)] { task(); }));
}

// A listener's std::exception is logged and goes no further, so it cannot unwind the state machine
// step that is reporting. Anything thrown that does not derive from it still passes through.
void VoroConnection::ReportConnectionError(VoroException& e) {
  if (_vel == nullptr) return;
  try {
    _vel->OnConnectionError(VoroResponse(false, &e));
  } catch (const std::exception& ex) {
    log->printToLog("ERROR: listener failed in OnConnectionError: %s\n", ex.what());
  }
}

void VoroConnection::ReportConnectionSuccess() {
  if (_vel == nullptr) return;
  VoroSuccessException ok;
  try {
    _vel->OnConnectionSuccess(VoroResponse(true, &ok));
  } catch (const std::exception& ex) {
    log->printToLog("ERROR: listener failed in OnConnectionSuccess: %s\n", ex.what());
  }
}

}  // namespace VoroAPI
