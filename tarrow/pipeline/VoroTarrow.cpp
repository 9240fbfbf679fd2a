#include "VoroTarrow.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "ConnectionServerAddress.h"
#include "ExitPath.h"
#include "LogPrint.h"
#include "NetUtils.h"
#include "VoroException.h"

namespace pt = boost::posix_time;

namespace {

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

// What a response's error says; empty without one.
std::string ErrorText(VoroAPI::VoroResponse& resp) { return resp._pie ? resp._pie->what() : std::string(); }

template <class Kind>
bool IsKind(VoroAPI::VoroResponse& resp) {
  return resp._pie && dynamic_cast<Kind*>(resp._pie.get()) != nullptr;
}

}  // namespace

// --- Construction and settings -----------------------------------------------

VoroTarrow::VoroTarrow(boost::asio::io_context& ioc, Hooks hooks, const std::string& userDataDir)
    : _ioc(ioc), _hooks(std::move(hooks)), _voroConn(ioc, userDataDir), _closeWaitTimer(ioc) {
  AsrClock& clock = AsrClock::current();
  _connectAttemptTimer = clock.makeTimer(ioc);
  _joinAttemptTimer = clock.makeTimer(ioc);
  _standbyAckTimer = clock.makeTimer(ioc);
  _shutdownCheckEncoderResponseTimer = clock.makeTimer(ioc);
  _lastWordsTimer = clock.makeTimer(ioc);
  _audioActivityTimer = clock.makeTimer(ioc);
  _ptLastAudioContrib = _now();
}

VoroTarrow::~VoroTarrow() {
  VoroAPI::log->printToLog("destructing VoroTarrow\n");
  // Only tests destroy an engine; the process ends in exit_program_now.
  _life.reset();
  if (_contribution) _contribution->stop();
  _connectAttemptTimer->cancel();
  _joinAttemptTimer->cancel();
  _standbyAckTimer->cancel();
  _shutdownCheckEncoderResponseTimer->cancel();
  _lastWordsTimer->cancel();
  _closeWaitTimer.cancel();
  _audioActivityTimer->cancel();
  _pSingleCaptionTrack.reset();
  _voroConn.SetTuloCaptionerEventListener(nullptr);
  _voroConn.Close();
}

void VoroTarrow::setImageRecogniser(std::unique_ptr<ImageRecogniser> recogniser) {
  _irVision = std::move(recogniser);
  if (_irVision) {
    std::weak_ptr<VoroTarrow*> life = _life;
    _irVision->set_image_finished_function([life](int status) {
      if (const auto self = life.lock()) (*self)->visionCallback(status);
    });
  }
}

void VoroTarrow::setInitParams(TarrowInitParams& params) {
  setTimeout(params.timeout);
  setCCOutputService(params.ccOutputService);
  setCCDecoder608Channel(params.ccDecoderService);
  setVisionSettings(params.bVisionPositioning, params.bVisionLearning);

  _useNewfor = params.useNewfor;
  _teletextPage = params.teletextPage;
  if (_useNewfor) {
    _newfor = std::make_unique<Newfor>(_teletextPage, "", 0, 0, &_voroConn);
  }

  _pSingleCaptionTrack =
      std::make_unique<SingleCaptionTrack>(&_voroConn, params.pSingleCaptionTrackIP,
                                           _hooks.formatterClock != nullptr ? *_hooks.formatterClock
                                                                            : SteadyCaptionClock(),
                                           _hooks.archive);
  std::weak_ptr<VoroTarrow*> life = _life;
  _pSingleCaptionTrack->setAsrErrorHandler([life](asr_error_code& ec, size_t idx) {
    if (const auto self = life.lock()) (*self)->AsrErrorHandler(ec, idx);
  });

  const std::string engine = _pSingleCaptionTrack->getEngine();
  _productType = engine == "google-translate" || engine == "deepl-translate" ? TRANSLATE : TULO;

  if (params.sendAudioContributionTrack) {
    _contribution = std::make_unique<SpeechContribution>(_ioc, SpeechContribution::RelayOf(_voroConn),
                                                         _hooks.contributionClock);
    if (!_contribution->start()) _contribution.reset();
  }
}

void VoroTarrow::setTimeout(int nSeconds) {
  _timeout = nSeconds;
  if (_timeout > 0) _resetAudioActivityTimer();
}

void VoroTarrow::setCCDecoder608Channel(unsigned nChannel) {
  _ccDecoder608Channel = nChannel;
  _voroConn.SetCCDecoderChannel(static_cast<int>(nChannel));
}

void VoroTarrow::setVisionSettings(bool bPositioning, bool bLearning) {
  _bVisionPositioning = bPositioning;
  _bVisionLearning = bLearning;
  if (_bVisionPositioning || _bVisionLearning) _voroConn.EnableVideoDecode();
}

bool VoroTarrow::startAsyncIO() {
  _voroConn.SetAutoAsyncLooping(true);
  (void)_voroConn.BeginAsyncRead();
  _bAsyncActive = true;
  return true;
}

bool VoroTarrow::initVoro(VoroInitParams& params) {
  return initVoro(params.voroco, params.vorouser, params.voropass, params.voroaccesscode, params.server);
}

bool VoroTarrow::initVoro(const std::string& company, const std::string& username, const std::string& password,
                          const std::string& accesscode, const std::string& server) {
  VoroAPI::log->printToLog("DEBUG: tarrow init, connecting as %s %s\n", company.c_str(), username.c_str());
  _voroConn.SetTuloCaptionerEventListener(this);
  _sRequestedAC = accesscode;
  _loginInfo = VoroAPI::VoroLoginInfo(company, username, password);
  _voroConn.SetLoginInfo(_loginInfo);
  // Start-up has refused a server text that names no host and port.
  const auto where = ParseConnectionServerAddress(server);
  _connectInfo = VoroAPI::VoroConnectionInfo(where ? where->host : server);
  if (where) _connectInfo.SetRemotePort(where->port);
  _voroConn.SetConnectionInfo(_connectInfo);
  VoroAPI::log->printToLog("INFO: Beginning Voro Connection...\n");
  if (_hooks.beforeOpen) _hooks.beforeOpen(_voroConn);
  _voroConn.Open(false);
  _status(DroverPacket::create()->voroStatus("Connecting..."));
  return true;
}

bool VoroTarrow::initAsr() { return _pSingleCaptionTrack && _pSingleCaptionTrack->initAsr(); }

bool VoroTarrow::isActive() { return _pSingleCaptionTrack && _pSingleCaptionTrack->isActive(); }

void VoroTarrow::detachAudioPlayers() {
  // The tracks detach their players from the connection and stop playout.
  if (_pSingleCaptionTrack) {
    for (size_t i = 0; i < SingleCaptionTrack::kMaxChannels; ++i) _pSingleCaptionTrack->shutdownTrack(i);
  }
}

// --- Effects outside the engine ---------------------------------------------

void VoroTarrow::_exitCode(program_exit_code code) {
  if (_hooks.exitCodes != nullptr) {
    _hooks.exitCodes->update(code);
  } else {
    ExitCodes::update_exit_code(code);
  }
}

void VoroTarrow::_status(const DroverPacket::Ptr& packet) {
  if (_hooks.sendStatus) {
    _hooks.sendStatus(*packet);
  } else {
    packet->send();
  }
}

void VoroTarrow::sendStatus(const DroverPacket::Ptr& packet) { _status(packet); }

void VoroTarrow::_wait(AsrTimer& timer, long millis, TimerHandler handler) {
  timer.expiresFromNow(pt::milliseconds(millis));
  std::weak_ptr<VoroTarrow*> life = _life;
  timer.asyncWait([life, handler](const boost::system::error_code& ec) {
    if (const auto self = life.lock()) ((*self)->*handler)(ec);
  });
}

// --- Listener operations -----------------------------------------------------

void VoroTarrow::OnConnectionSuccess(VoroAPI::VoroResponse /*resp*/) {
  _connectFailures.Succeeded();
  VoroAPI::log->printToLog("INFO: we have a full Voro connection.\n");
  _voroConn.ChangeAccessCode(_sRequestedAC);
  _status(DroverPacket::create()->voroStatus("Requesting access code"));
  _nUnauthorizedSleep = 1;
  _refusals.Reset();
  _bConnectAttemptArmed = false;
  _connectAttemptTimer->cancel();
  // The join just asked for replaces one that waited.
  _bJoinAttemptArmed = false;
  _joinAttemptTimer->cancel();
}

void VoroTarrow::OnConnectionError(VoroAPI::VoroResponse resp) {
  const std::string text = ErrorText(resp);
  const bool bSaid = _connectFailures.Failed("ERROR: Connection error " + text + "\n");
  _status(DroverPacket::create()->voroStatus(text, true));
  const RefusalKind kind = ClassifyRefusal(resp);
  if (_refusals.Count(kind)) {
    _endForRefusals(kind, text);
    return;
  }
  if (IsKind<VoroAPI::VoroUnauthorizedException>(resp)) {
    _nUnauthorizedSleep = std::min(_nUnauthorizedSleep * 2, kMaxUnauthorizedSleepSecs);
  } else if (IsKind<VoroAPI::VoroForcedLogoutException>(resp)) {
    const bool bAuto = _voroConn.GetAutoReconnectOnForcedLogout();
    VoroAPI::log->printToLog("WARNING: Logged out of Voro. Auto-reconnect: %d\n", bAuto ? 1 : 0);
    if (!bAuto) {
      _nUnauthorizedSleep = 0;
      _exitCode(HIGHEST_PRIORITY_SUCCESS);
      _plannedShutdown = true;
      VoroAPI::log->printToLog("No auto-reconnect, done with work, shutting down VoroTarrow\n");
      shutdown();
      return;
    }
    VoroAPI::log->printToLog(
        "This might be a temporary issue or maintenance action. Or if this message recurs, it is possible your login "
        "is being shared with another device. Going to pause before trying again.\n");
    _nUnauthorizedSleep = kForcedLogoutSleepSecs;
  }
  if (_alreadyShuttingDown || _nUnauthorizedSleep <= 0) return;
  // A session the library is recovering tries again by itself, spaced by
  // its own waits: a second attempt of ours would only race it.
  const bool bLibraryRetries = _voroConn.GetRecoveryPhase() == VoroAPI::SessionRecovery::Phase::kRecovering;
  if (kind != RefusalKind::kNone) {
    _sayRefusal(kind, text,
                bLibraryRetries ? std::string("the connection tries again by itself")
                                : DavAde::string_format("trying again in %d s", _nUnauthorizedSleep));
  }
  if (bLibraryRetries) {
    if (bSaid) VoroAPI::log->printToLog("INFO: the library recovers the session by itself; no attempt of ours armed\n");
    return;
  }
  // A refused Open (one is already under way or connected) and a failure
  // the library recovers from by itself both leave a connection active or
  // pending: its own outcome follows, so no second attempt is armed.
  if (_voroConn.bConnectionActiveOrPending()) {
    VoroAPI::log->printToLog("INFO: a connection is still active or pending; no new attempt armed\n");
    return;
  }
  // A wait that changed is news even when the failure is not.
  _bAttemptSaid = bSaid || _nUnauthorizedSleep != _nSaidSleep;
  if (_bAttemptSaid) {
    VoroAPI::log->printToLog("INFO: Waiting %d second(s) until the next connection attempt\n", _nUnauthorizedSleep);
    _nSaidSleep = _nUnauthorizedSleep;
  }
  _bConnectAttemptArmed = true;
  _wait(*_connectAttemptTimer, 1000L * _nUnauthorizedSleep, &VoroTarrow::_connectAttemptHandler);
}

void VoroTarrow::_sayRefusal(RefusalKind kind, const std::string& text, const std::string& next) {
  const std::string remedy = RefusalRemedy(kind);
  // On the terminal as well: the log may be a file nobody is reading.
  const std::string line =
      RefusalEnds(kind)
          ? DavAde::string_format("the caption service refused the connection (attempt %d of %d): %s %s (%s)",
                                  _refusals.endingInARow(), LoginRefusals::kAttempts, text.c_str(), remedy.c_str(),
                                  next.c_str())
          : DavAde::string_format("the caption service refused the log-in (%d in a row): %s %s (%s)",
                                  _refusals.inARow(), text.c_str(), remedy.c_str(), next.c_str());
  std::fprintf(stderr, "tarrow: %s\n", line.c_str());
  VoroAPI::log->printToLog("WARNING: %s\n", line.c_str());
  _status(DroverPacket::create()->errorReason(remedy));
}

void VoroTarrow::_endForRefusals(RefusalKind kind, const std::string& text) {
  _sayRefusal(kind, text, "giving up");
  const std::string remedy = RefusalRemedy(kind);
  const std::string end = DavAde::string_format("Error: the caption service refused the connection %d times in a row: %s %s\n",
                                                LoginRefusals::kAttempts, text.c_str(), remedy.c_str());
  VoroAPI::log->printToLog("%s", end.c_str());
  std::fputs(end.c_str(), stderr);
  _status(DroverPacket::create()->voroStatus("Connection refused")->errorReason(end.substr(0, end.size() - 1), true));
  _exitCode(FAILURE);
  _plannedShutdown = true;
  shutdown();
}

void VoroTarrow::_connectAttemptHandler(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  _bConnectAttemptArmed = false;
  if (!_bAsyncActive || _alreadyShuttingDown) return;
  if (ec) {
    VoroAPI::log->printToLog("ERROR: Connect attempt timer: %s\n", ec.message().c_str());
    return;
  }
  if (_voroConn.bConnectionActiveOrPending()) {
    VoroAPI::log->printToLog("INFO: connection already active or pending; not reattempting\n");
    return;
  }
  if (_bAttemptSaid) VoroAPI::log->printToLog("INFO: Reattempting connection\n");
  if (_hooks.beforeOpen) _hooks.beforeOpen(_voroConn);
  _voroConn.Open(false);
  (void)_voroConn.BeginAsyncRead();
}

bool VoroTarrow::OnReconnectAttempt() {
  VoroAPI::log->printToLog("WARNING: API requiring reconnect process\n");
  _status(DroverPacket::create()->voroStatus("Reconnecting..."));
  return false;
}

void VoroTarrow::OnReconnectComplete() {
  _connectFailures.Succeeded();
  VoroAPI::log->printToLog("INFO: API completed reconnect process\n");
  _status(DroverPacket::create()->voroStatus("Reconnected"));
  _nUnauthorizedSleep = 1;
  _refusals.Reset();
  _bConnectAttemptArmed = false;
  _connectAttemptTimer->cancel();
}

void VoroTarrow::OnAccessCodeResponse(VoroAPI::VoroResponse resp) {
  if (resp.bSuccess()) {
    if (_voroConn.GetCurrentAccessCode() == kLobbyAccessCode) return;
    VoroAPI::log->printToLog("INFO: access code change successful\n");
    _nJoinRefusalSleep = kFirstJoinRefusalSleepSecs;
    (void)_voroConn.StartCaptionControl();
    _status(DroverPacket::create()->voroStatus("Listening"));
    return;
  }
  if (IsKind<VoroAPI::VoroRedirectRequiredException>(resp)) {
    // The library follows the redirect, and the new session joins again.
    VoroAPI::log->printToLog("INFO: access code %s is served elsewhere; following the redirect\n", _sRequestedAC.c_str());
    return;
  }
  // The join may fail while the server's database does: never the end.
  const int nWait = _nJoinRefusalSleep;
  _nJoinRefusalSleep = std::min(_nJoinRefusalSleep * 2, kMaxUnauthorizedSleepSecs);
  const std::string line = DavAde::string_format(
      "the caption service refused to join access code %s: %s Check voroaccesscode and that the account may caption "
      "it, or the connection server's database may be failing; trying again in %d s",
      _sRequestedAC.c_str(), ErrorText(resp).c_str(), nWait);
  std::fprintf(stderr, "tarrow: %s\n", line.c_str());
  VoroAPI::log->printToLog("WARNING: %s\n", line.c_str());
  _status(DroverPacket::create()->voroStatus("Error joining access code")->errorReason(line, true));
  if (_alreadyShuttingDown) return;
  _bJoinAttemptArmed = true;
  _wait(*_joinAttemptTimer, 1000L * nWait, &VoroTarrow::_joinAttemptHandler);
}

void VoroTarrow::_joinAttemptHandler(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  _bJoinAttemptArmed = false;
  if (ec || !_bAsyncActive || _alreadyShuttingDown) return;
  // Without a relay the join would be refused at once; the next connection
  // joins by itself.
  if (!_voroConn.bConnectionReady()) return;
  VoroAPI::log->printToLog("INFO: asking again to join access code %s\n", _sRequestedAC.c_str());
  _voroConn.ChangeAccessCode(_sRequestedAC);
  _status(DroverPacket::create()->voroStatus("Requesting access code"));
}

void VoroTarrow::OnCaptionControlChange(VoroAPI::VoroResponse resp) {
  _voroConn.SetCCDecoderChannel(static_cast<int>(_ccDecoder608Channel));
  _voroConn.SetDecoderOutputEncoding(VoroAPI::DOE_UTF8);
  if (resp.bSuccess()) {
    VoroAPI::log->printToLog(_inStandby ? "INFO: successfully changed caption control status while in standby.\n"
                                        : "INFO: successfully become active captioner\n");
    _status(DroverPacket::create()->voroStatus(_productType == TRANSLATE ? "Translating" : "Captioning"));
    requestEncoderVersion();
    if (_inStandby) {
      VoroAPI::log->printToLog("708/709 TRACE: not blocking upstream until resume.\n");
    } else {
      blockUpstream();
    }
    return;
  }
  if (IsKind<VoroAPI::VoroPreemptionException>(resp)) {
    if (_inStandby || _standbyPending) {
      VoroAPI::log->printToLog(
          "INFO: preemption message received while standby was already pending. No longer active captioner, "
          "continuing in standby\n");
      _inStandby = true;
      _standbyPending = false;
      _status(DroverPacket::create()->voroStatus("Standby"));
      return;
    }
    _status(DroverPacket::create()
                ->voroStatus("Interrupted")
                ->errorReason("No longer active captioner, interrupted", true));
    VoroAPI::log->printToLog("WARNING: no longer active captioner, interrupted\n");
    VoroAPI::log->printToLog("Closing Voro and ASR processes.\n");
    _exitCode(HIGHEST_PRIORITY_SUCCESS);
    _plannedShutdown = true;
    VoroAPI::log->printToLog("shutting down for voro preemtion exception\n");
    shutdown();
    return;
  }
  if (IsKind<VoroAPI::VoroInvalidRequestException>(resp)) {
    VoroAPI::log->printToLog("Server updating on caption control status, should be harmless...\n");
    return;
  }
  VoroAPI::log->printToLog("Caption control change with msg %s\n", ErrorText(resp).c_str());
}

void VoroTarrow::OnCaptionFeedbackFormatted(VoroAPI::VoroData data) {
  if (_pSingleCaptionTrack) _pSingleCaptionTrack->sendRecoveredCaptions(data.GetDataStr());
}

program_exit_code VoroTarrow::exitCodeForAsrError(asr_error_code ec) {
  switch (ec) {
    case ERROR_SETTINGS:
      // A restart cannot mend the recogniser's own settings.
      return FAILURE;
    case ERROR_NO_AUTHENTICATE:
    case ERROR_INVALID_PARAMS:
      // The service refused the key, the model or a parameter: a restart
      // would be refused the same way.
      return RECOVERY_BY_FAILOVER;
    case ERROR_GENERAL:
    case ERROR_NO_RESULTS:
    case ERROR_FULL:
      return RECOVERY;
  }
  return RECOVERY;
}

void VoroTarrow::AsrErrorHandler(asr_error_code& ec, size_t audioChannelIdx) {
  VoroAPI::log->printToLog("Fatal ASR error reported on channel %zu, Voro closing\n", audioChannelIdx);
  _exitCode(exitCodeForAsrError(ec));
  _plannedShutdown = true;
  shutdown();
}

// --- Encoder commands and answers ---------------------------------------------

void VoroTarrow::_sendEncoderCommand(const std::string& sCommand) {
  const std::string bytes = std::string("\x03\x01", 2) + sCommand + "\r";
  _voroConn.VoroConnection::SendCaptionCommands(bytes.data(), static_cast<int>(bytes.size()));
}

void VoroTarrow::blockUpstream() {
  VoroAPI::log->printToLog("708/709 TRACE: blockUpstream requested (inStandby=%s, standbyPending=%s, resumePending=%s)\n",
                           TrueFalse(_inStandby), TrueFalse(_standbyPending), TrueFalse(_resumePending));
  if (_useNewfor) {
    if (_newfor) _newfor->setPage(_teletextPage);
    return;
  }
  VoroAPI::log->printToLog("Blocking upstream!\n");
  _sendEncoderCommand(std::string("6 ") + _field());
}

void VoroTarrow::unblockUpstream() {
  VoroAPI::log->printToLog(
      "708/709 TRACE: unblockUpstream requested (inStandby=%s, standbyPending=%s, resumePending=%s)\n",
      TrueFalse(_inStandby), TrueFalse(_standbyPending), TrueFalse(_resumePending));
  if (_useNewfor) {
    if (_newfor) _newfor->setPage(kStandbyTeletextPage);
    return;
  }
  VoroAPI::log->printToLog("Unblocking upstream!\n");
  _sendEncoderCommand(std::string("7 ") + _field());
}

void VoroTarrow::requestEncoderVersion() {
  if (_useNewfor) {
    VoroAPI::log->printToLog("Not requesting encoder version\n");
    return;
  }
  VoroAPI::log->printToLog("Requesting encoder version\n");
  _sendEncoderCommand("?");
}

std::vector<std::string> VoroTarrow::splitEncoderAnswer(const std::string& sAnswer) {
  static const std::regex kAck("\r\n[*]");
  std::vector<std::string> pieces;
  auto begin = sAnswer.cbegin();
  for (std::sregex_iterator it(sAnswer.cbegin(), sAnswer.cend(), kAck), end; it != end; ++it) {
    pieces.emplace_back(begin, (*it)[0].first);
    begin = (*it)[0].second;
  }
  if (begin != sAnswer.cend()) pieces.emplace_back(begin, sAnswer.cend());
  return pieces;
}

void VoroTarrow::OnEncoderResponse(VoroAPI::VoroData data) {
  for (const std::string& piece : splitEncoderAnswer(data.GetDataStr())) {
    if (piece.empty()) {
      if (_bAwaitingShutdownAck.exchange(false)) {
        VoroAPI::log->printToLog("Encoder responded to ^A7 (unblock upstream) - releasing owned shutdown lock!\n");
      }
      if (_awaitingStandbyUnblockAck.exchange(false)) {
        _standbyUnblockAcked = true;
        VoroAPI::log->printToLog("Encoder responded to ^A7 (unblock upstream) - proceeding with standby entry!\n");
        // The wait's timer ends; the entry goes on as its own handler.
        _standbyAckTimer->cancel();
        std::weak_ptr<VoroTarrow*> life = _life;
        boost::asio::post(_ioc, [life] {
          if (const auto self = life.lock()) (*self)->_finishStandbyEntry(true);
        });
      }
    } else if (piece.find("Drovia Model") != std::string::npos) {
      VoroAPI::log->printToLog("Encoder reporting version: %s\n", piece.c_str());
    } else {
      VoroAPI::log->printToLog("Encoder response: %s\n", piece.c_str());
    }
  }
}

// --- Triggers -------------------------------------------------------------------

double VoroTarrow::triggerNumber(const std::string& sValue) {
  const double d = std::strtod(sValue.c_str(), nullptr);
  return std::isfinite(d) ? d : 0.0;
}

void VoroTarrow::OnEncoderTrigger(const std::string& sKey, const std::string& sVal) {
  if (!_pSingleCaptionTrack) return;
  if (sKey == "speaker_change_edge") {
    _pSingleCaptionTrack->markSpeakerChangeOnTimeline("");
  } else if (sKey == "speaker_change_with_label") {
    _pSingleCaptionTrack->markSpeakerChangeOnTimeline(sVal);
  } else if (sKey == "speaker_change_offset") {
    _pSingleCaptionTrack->setSpeakerChangeTriggerOffset(triggerNumber(sVal));
  }
}

void VoroTarrow::OnPeerTrigger(std::string sKey, std::string sVal) {
  if (!_pSingleCaptionTrack) return;
  if (sKey == "speaker_change_edge" || sKey == "speaker_change_with_label" || sKey == "speaker_change_offset") {
    OnEncoderTrigger(sKey, sVal);
    return;
  }
  // The track counts a delay outside 0 to 30 s as 0.
  const double delay = triggerNumber(sVal);
  if (sKey == "tulo_enter_standby") {
    VoroAPI::log->printToLog(_standbyPending || _inStandby ? "INFO: redundant standby command received\n"
                                                           : "INFO: triggering a standby\n");
    _standbyPending = true;
    _pSingleCaptionTrack->setStandbyTimeMarker(delay);
  } else if (sKey == "tulo_resume") {
    if (!_inStandby && !_standbyPending) {
      VoroAPI::log->printToLog("INFO: unnecessary resume command received\n");
      return;
    }
    _resumePending = true;
    _pSingleCaptionTrack->setResumeTimeMarker(delay);
    VoroAPI::log->printToLog("INFO: triggering a tulo resume from standby\n");
  } else if (sKey == "tulo_resume_immediate") {
    if (!_inStandby && !_standbyPending) {
      VoroAPI::log->printToLog("INFO: unnecessary resume immediate command received\n");
      return;
    }
    _resumePending = true;
    _pSingleCaptionTrack->setResumeTimeMarker(delay);
    VoroAPI::log->printToLog("INFO: triggering a tulo resume immediate from standby\n");
    _pSingleCaptionTrack->resumeImmediate();
  }
}

// --- Standby ----------------------------------------------------------------------

StandbyEntry VoroTarrow::enterStandby() {
  if (_inStandby) {
    VoroAPI::log->printToLog("INFO: attempted to enter standby, but application is already in standby!\n");
    _standbyPending = false;
    unblockUpstream();
    return StandbyEntry::kEntered;
  }
  if (_alreadyShuttingDown) return StandbyEntry::kNotYet;
  if (_awaitingStandbyUnblockAck) return StandbyEntry::kWaiting;
  _standbyPending = true;
  VoroAPI::log->printToLog("INFO: attempting to enter standby mode on Voro\n");
  _standbyUnblockAcked = false;
  _awaitingStandbyUnblockAck = true;
  unblockUpstream();
  _wait(*_standbyAckTimer, kStandbyAckWaitMillis, &VoroTarrow::_standbyAckTimeout);
  return StandbyEntry::kWaiting;
}

void VoroTarrow::_standbyAckTimeout(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  if (ec) VoroAPI::log->printToLog("WARNING: error while waiting for ^A7 (unblock upstream) ack: %s\n", ec.message().c_str());
  if (!_awaitingStandbyUnblockAck.exchange(false)) return;
  _finishStandbyEntry(false);
}

void VoroTarrow::_finishStandbyEntry(bool bAcked) {
  if (!bAcked) {
    VoroAPI::log->printToLog(
        "WARNING: did not receive encoder acknowledgment of ^A7 (unblock upstream) within %dms - proceeding into "
        "standby anyway!\n",
        static_cast<int>(kStandbyAckWaitMillis));
  }
  _awaitingStandbyUnblockAck = false;
  if (_alreadyShuttingDown) return;
  const int rc = _voroConn.EndCaptionControl();
  if (rc != 0) {
    VoroAPI::log->printToLog(
        "INFO: failed to end caption control %d, could not enter standby yet! Standby will auto-retry!\n", rc);
    blockUpstream();
    if (_pSingleCaptionTrack) _pSingleCaptionTrack->finishStandbyEntry(false);
    return;
  }
  VoroAPI::log->printToLog("INFO: entering standby mode on Voro\n");
  _inStandby = true;
  _standbyPending = false;
  if (_pSingleCaptionTrack) _pSingleCaptionTrack->finishStandbyEntry(true);
}

bool VoroTarrow::endStandbyAndResume() {
  if (!_inStandby) {
    VoroAPI::log->printToLog("INFO: attempted to end standby and resume, but application is not in standby!\n");
    _resumePending = false;
    return true;
  }
  _resumePending = true;
  const int rc = _voroConn.StartCaptionControl();
  if (rc != 0) {
    VoroAPI::log->printToLog("INFO: failed to start caption control %d, could not resume yet! Resume will auto-retry!\n",
                             rc);
    return false;
  }
  VoroAPI::log->printToLog("INFO: ending standby mode and resuming on Voro\n");
  _resumePending = false;
  _inStandby = false;
  return true;
}

// --- Activity watch ----------------------------------------------------------------

void VoroTarrow::_resetAudioActivityTimer() {
  _wait(*_audioActivityTimer, 1000L * _timeout, &VoroTarrow::_handleAudioActivityTimer);
}

void VoroTarrow::_handleAudioActivityTimer(const boost::system::error_code& ec) {
  if (ec) {
    VoroAPI::log->printToLog("TRACE: audio activity timer reset\n");
    return;
  }
  if (_alreadyShuttingDown) return;
  const unsigned count = _voroConn.GetPacketPlayCount();
  VoroAPI::log->printToLog("Have rx'd %u audio packets\n", count);
  if (count > 0 && count == _audioCount_d) {
    VoroAPI::log->printToLog("No audio in %d seconds, stopping\n", _timeout);
    _status(DroverPacket::create()->voroStatus("Audio Receive Timeout")->errorReason("Audio Receive Timeout", true));
    _exitCode(HIGHEST_PRIORITY_SUCCESS);
    _plannedShutdown = true;
    VoroAPI::log->printToLog("shutting down VoroTarrow\n");
    shutdown();
    return;
  }
  const ptime now = _now();
  const pt::time_duration limit = pt::seconds(_timeout);
  if (_pSingleCaptionTrack) {
    const ptime lastCaptions = _pSingleCaptionTrack->getLastSentCaptions();
    const bool captionsSilent = lastCaptions.is_special() || now - lastCaptions >= limit;
    const bool speechSilent = _ptLastAudioContrib.is_special() || now - _ptLastAudioContrib >= limit;
    if (captionsSilent && !_inStandby && speechSilent) {
      const std::string reason = _productType == TRANSLATE ? "no source language text" : "possible low volume level";
      VoroAPI::log->printToLog("Detected no caption generation in at least %d seconds, %s, stopping\n", _timeout,
                               reason.c_str());
      const std::string status = "Caption timeout, " + reason;
      _status(DroverPacket::create()->voroStatus(status)->errorReason(status, true));
      _exitCode(HIGHEST_PRIORITY_SUCCESS);
      _plannedShutdown = true;
      shutdown();
      return;
    }
  }
  VoroAPI::log->printToLog("resetting audio activity timer\n");
  _audioCount_d = count;
  _resetAudioActivityTimer();
}

// --- Shut-down -----------------------------------------------------------------------

void VoroTarrow::shutdown() {
  if (_alreadyShuttingDown) {
    VoroAPI::log->printToLog("INFO: shutdown already called on VoroTarrow - ignoring!\n");
    return;
  }
  _alreadyShuttingDown = true;
  // Captions stop first: nothing more goes out or re-blocks upstream once
  // the encoder is handed back.
  if (_contribution) _contribution->stop();
  _standbyAckTimer->cancel();
  _awaitingStandbyUnblockAck = false;
  VoroAPI::log->printToLog("called shutdown VoroTarrow\n");
  if (!_voroConn.IsActiveCaptioner()) {
    _finishShutdown();
    return;
  }
  VoroAPI::log->printToLog("INFO: giving up active captioning\n");
  // Caption control and the delivery path stay while the recognisers end
  // their streams: what the services say last still goes on air.
  if (_pSingleCaptionTrack) _pSingleCaptionTrack->endStreams();
  _nLastWordsWaitedMillis = 0;
  _awaitLastWords(boost::system::error_code());
}

void VoroTarrow::_awaitLastWords(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  const bool bEnded = ec || !_pSingleCaptionTrack || _pSingleCaptionTrack->streamsEnded();
  if (!bEnded && _nLastWordsWaitedMillis < kLastWordsGraceMillis) {
    _nLastWordsWaitedMillis += kLastWordsStepMillis;
    _wait(*_lastWordsTimer, kLastWordsStepMillis, &VoroTarrow::_awaitLastWords);
    return;
  }
  if (!bEnded) {
    VoroAPI::log->printToLog("WARNING: a recogniser had not ended its stream after %ldms; its last results are lost\n",
                             kLastWordsGraceMillis);
  }
  // Results handed over by the last look are posted to the tracks; they
  // go first.
  boost::asio::post(_ioc, [life = std::weak_ptr<VoroTarrow*>(_life)] {
    if (const auto self = life.lock()) (*self)->_releaseCaptionControl();
  });
}

void VoroTarrow::_releaseCaptionControl() {
  // The held words go out, then the encoder is handed back.
  if (_pSingleCaptionTrack) _pSingleCaptionTrack->shutdown();
  _shutdownCompleteCounter = 0;
  _completeShutdown(boost::system::error_code());
  VoroAPI::log->printToLog("Delaying exit until caption control exits (with code: %d)!\n",
                           _hooks.exitCodes != nullptr ? _hooks.exitCodes->exitStatus() : ExitCodes::exitStatus());
}

void VoroTarrow::_completeShutdown(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  if (ec) {
    VoroAPI::log->printToLog("ERROR: _completeShutdown (...continuing to close right now): %s\n", ec.message().c_str());
    _bAwaitingShutdownAck = false;
    _finishShutdown();
    return;
  }
  ++_shutdownCompleteCounter;
  if (_shutdownCompleteCounter == 1) {
    _bAwaitingShutdownAck = true;
    unblockUpstream();
    _wait(*_shutdownCheckEncoderResponseTimer, 1000, &VoroTarrow::_completeShutdown);
    return;
  }
  if (_bAwaitingShutdownAck) {
    if (_shutdownCompleteCounter > kShutdownAckChecks) {
      _bAwaitingShutdownAck = false;
      _finishShutdown();
      return;
    }
    VoroAPI::log->printToLog("Waiting for encoder to respond to ^A7 (unblock upstream) command!\n");
    _wait(*_shutdownCheckEncoderResponseTimer, 1000, &VoroTarrow::_completeShutdown);
    return;
  }
  _finishShutdown();
}

void VoroTarrow::_finishShutdown() {
  _connectAttemptTimer->cancel();
  _bConnectAttemptArmed = false;
  _audioActivityTimer->cancel();
  if (_voroConn.IsActiveCaptioner()) {
    VoroAPI::log->printToLog(
        "Finished waiting for encoder response (for delayed exit) - now ending caption control!\n");
    (void)_voroConn.EndCaptionControl();
    // The release must leave before the connection closes.
    _nCloseWaitedMillis = 0;
    _closeWhenSent(boost::system::error_code());
    return;
  }
  _closeAndExit();
}

void VoroTarrow::_closeWhenSent(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  if (_voroConn.bRelayHasUnsentData() && _nCloseWaitedMillis < kCloseWaitMillis) {
    _nCloseWaitedMillis += kCloseWaitStepMillis;
    _closeWaitTimer.expires_after(std::chrono::milliseconds(kCloseWaitStepMillis));
    std::weak_ptr<VoroTarrow*> life = _life;
    _closeWaitTimer.async_wait([life](const boost::system::error_code& ec) {
      if (const auto self = life.lock()) (*self)->_closeWhenSent(ec);
    });
    return;
  }
  if (_voroConn.bRelayHasUnsentData()) {
    VoroAPI::log->printToLog("WARNING: the release of caption control had not left after %ldms; closing anyway\n",
                             kCloseWaitMillis);
  }
  _closeAndExit();
}

void VoroTarrow::_closeAndExit() {
  _voroConn.Close();
  _bAsyncActive = false;
  // Every end, planned or not: the supervisor learns the job is over.
  _status(DroverPacket::create()->setShutdownPacket());
  noteShutdownPacketSent();
  if (_pSingleCaptionTrack) {
    // Whatever the track still had drawn goes to the archive last.
    _pSingleCaptionTrack->sendArchiveToFile(0);
  }
  if (_hooks.exitNow) {
    _hooks.exitNow();
  } else {
    exit_program_now();
  }
}

// --- Speech contribution and vision --------------------------------------------

void VoroTarrow::sendSpeakingAudioData(std::string sBytes, unsigned serviceNum, unsigned sampleDepth,
                                       unsigned sampleRate, unsigned channels) {
  if (_contribution) _contribution->addSpeech(sBytes, serviceNum, sampleDepth, sampleRate, channels);
  _ptLastAudioContrib = _now();
}

void VoroTarrow::OnDecodedVideoFrame(std::shared_ptr<std::string> sFrameData) {
  if (!sFrameData || !_irVision || _bVisionDropped) return;
  // UTC: a local clock that goes back an hour would hold every still that long.
  const ptime now = AsrClock::current().universalNow();
  if (!_ptLastVisionUpdate.is_special() &&
      now - _ptLastVisionUpdate <= pt::milliseconds(static_cast<long>(kVisionRefreshRateMillis))) {
    return;
  }
  _ptLastVisionUpdate = now;
  std::printf("debug uploading video file of size %lu\n", static_cast<unsigned long>(sFrameData->size()));
  // A slow service gets no second pair of requests for the still it has.
  if (!_irVision->loadImage(sFrameData->data(), sFrameData->size())) return;
  (void)_irVision->requestDetectText();
  (void)_irVision->requestRecognizeCelebrities();
}

void VoroTarrow::_autoPlaceCaptions() {
  if (!_pSingleCaptionTrack || !_irVision) return;
  std::vector<BoundingBox> areas = _irVision->getCaptionAvoidAreas();
  (void)_pSingleCaptionTrack->placeCaptionsAround(areas);
}

void VoroTarrow::_dropVision() {
  // Waiting mends no key pair, but vision is a help to the captions, not
  // their source: they stay on air without it.
  _bVisionDropped = true;
  const char* text =
      "ERROR: the image service refused the key pair for %u stills in a row; captioning goes on without vision. "
      "Check tulo_amazon_rekognition_access_key_id, tulo_amazon_rekognition_secret_access_key and "
      "tulo_amazon_rekognition_session_token\n";
  VoroAPI::log->printToLog(text, kVisionRefusalsToEnd);
  std::fprintf(stderr, text, kVisionRefusalsToEnd);
  _status(DroverPacket::create()->errorReason("Image service refused the key pair; captioning without vision", false));
}

void VoroTarrow::visionCallback(int status_code) {
  if (_bVisionDropped) return;
  if (status_code != 0) {
    // The client has said what failed; the first of a run of failures is enough here.
    if (!_bVisionFailing) VoroAPI::log->printToLog("Tulo Vision error: %d\n", status_code);
    _bVisionFailing = true;
    if (_irVision && _irVision->credentialRefusalsInARow() >= kVisionRefusalsToEnd) _dropVision();
    return;
  }
  _bVisionFailing = false;
  if (!_irVision) return;
  if (_bVisionPositioning) _autoPlaceCaptions();
  if (!_bVisionLearning) return;
  const ptime now = AsrClock::current().universalNow();
  const ptime nowSecs(now.date(), pt::seconds(now.time_of_day().total_seconds()));
  const bool first = _ptLastLearningUpload.is_special() && _irVision->getNumPhrasesLearned() > 0;
  const bool due = !_ptLastLearningUpload.is_special() && nowSecs - _ptLastLearningUpload > pt::seconds(kLearningUploadSecs);
  if (!first && !due) return;
  std::printf("passing Tulo Vision corpus back to ASR Provider\n");
  _ptLastLearningUpload = nowSecs;
  if (_pSingleCaptionTrack) (void)_pSingleCaptionTrack->updateCustomCorpusPhrases(_irVision->getLearnedPhrasesFormatted());
  _irVision->clearPhrasesOlderThan(kLearnedPhraseMaxAgeSecs);
}
