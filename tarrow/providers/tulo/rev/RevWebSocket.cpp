#include "RevWebSocket.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>

#include "DroverPacket.h"
#include "HttpsUrl.h"
#include "LogPrint.h"
#include "RevCloseCodes.h"
#include "TarrowGlobals.h"

namespace {

void SendAsrStatus(const std::string& sStatus) { DroverPacket::create()->asrStatus(sStatus)->send(); }

bool SameConnection(const connection_hdl& a, const connection_hdl& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

const char* OnOff(bool b) { return b ? "true" : "false"; }

}  // namespace

RevWebSocket::RevWebSocket(boost::asio::io_context& ios, RevInitParams* params, size_t audioChannelIdx)
    : AsrWebSocket(audioChannelIdx), _ios(ios) {
  _sLogName = "REVWS";
  _defaultAllSettings();
  if (params != nullptr) setProviderSettings(params);
  _userErrorHandler = &AsrProvider::default_error_function;
  _wsStatus = REVWS_IDLE;
  _policy.setRules(connectionRules());
  // The access log stays off: its connect lines would carry the URL, whose
  // query holds the token.
  _initEndpoint(ios);
  providerType = "rev";
}

AsrConnectionPolicy::Rules RevWebSocket::connectionRules() {
  AsrConnectionPolicy::Rules rules;
  // The service holds a start in its queue for as long as it was told it
  // may; "connected" comes at the end of that wait.
  rules.startAnswerLimit = boost::posix_time::seconds(kMaxConnectionWaitSeconds + kStartAnswerMarginSeconds);
  return rules;
}

RevWebSocket::~RevWebSocket() {
  _pAlive.reset();
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (_eosTimer) _eosTimer->cancel();
    _closeLocked();
  }
  _detachConnections();
}

void RevWebSocket::_defaultAllSettings() {
  _isFirstResult = true;
  DroverPacket::allowConfidence = true;
  setServiceCredentials(TULO_REV_ACCESS_TOKEN);
}

void RevWebSocket::setProviderSettings(RevInitParams* params) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  _bProfanityFilter = params->bProfanityFilter;
  _diarization = params->diarization;
  if (!params->vocabulary.empty()) _sVocabulary = params->vocabulary;
  _sHost = params->sStreamingHost;
  if (_sHost.empty()) VoroAPI::log->printToLog("REVWS: no streaming service host is set; cannot connect\n");
}

void RevWebSocket::setServiceCredentials(const std::string& sToken) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  _sToken = sToken;
  _setSecretsToMask({sToken});
}

std::string RevWebSocket::getSessionId() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return session_id;
}

std::string RevWebSocket::getVocabulary() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return _sVocabulary;
}

size_t RevWebSocket::bufferedBytes() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return _sFrameBuffer.size();
}

bool RevWebSocket::isReady() { return _wsStatus.load() == REVWS_READY; }

bool RevWebSocket::isActive() { return isReady(); }

bool RevWebSocket::_isCurrent(connection_hdl hdl) const { return !_hdl.expired() && SameConnection(hdl, _hdl); }

// ---- audio ----

void RevWebSocket::sendAudio(const void* data, size_t len) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  const ptime now = _now();
  switch (_wsStatus.load()) {
    case REVWS_READY: {
      // The time base is set once in the recogniser's life.
      if (_getLastAudioSent().is_special()) {
        _startAudioClock();
      } else {
        _advanceAudioClock(len);
      }
      _setLastAudioSent(now);
      if (_sFrameBuffer.empty()) _ptBufferStart = getAudioClock();
      _sFrameBuffer.append(static_cast<const char*>(data), len);
      if (_sFrameBuffer.size() >= kMinFrameBytes) _sendFrameLocked(now);
      return;
    }
    case REVWS_IDLE:
      // Without a host (logged once) every chunk would fail the same way.
      if (_sHost.empty()) return;
      if (!_policy.mayAttempt(now)) return;
      _requestConnectionLocked();
      _ptErrorTime = now;
      return;
    case REVWS_CLEAN_CLOSE_REQUEST:
    case REVWS_CONNECTING:
    case REVWS_CONNECTED:
      if (_wsStatus.load() != REVWS_CLEAN_CLOSE_REQUEST &&
          _policy.checkLiveness(now) == AsrConnectionPolicy::Liveness::kStartUnanswered) {
        // The liveness watch: a start the service does not answer with
        // "connected" within a few seconds is reset and said.
        VoroAPI::log->printToLog("REVWS: the start was not answered in %ld s; resetting the connection\n",
                                 static_cast<long>(_policy.rules().startAnswerLimit.total_seconds()));
        SendAsrStatus("Start not answered, resetting");
        _closeLocked();
        _policy.connectionEnded(_now());
        _wsStatus = REVWS_IDLE;
        _ptErrorTime = ptime();
        return;
      }
      if (_ptErrorTime.is_special()) {
        _ptErrorTime = now;
      } else if (_wsStatus.load() == REVWS_CLEAN_CLOSE_REQUEST &&
                 now - _ptErrorTime > boost::posix_time::seconds(kStuckRestartSeconds)) {
        VoroAPI::log->printToLog("Manually restarting REVWS connection, seems to be stuck\n");
        _closeLocked();
        _requestConnectionLocked();
        _ptErrorTime = now;
      }
      return;
  }
}

void RevWebSocket::_sendFrameLocked(ptime now) {
  if (!_bConnectionAudioStarted) {
    _ptConnectionAudioStart = _ptBufferStart;
    _bConnectionAudioStarted = true;
  }
  websocketpp::lib::error_code ec;
  _endpoint.send(_hdl, _sFrameBuffer.data(), _sFrameBuffer.size(), websocketpp::frame::opcode::binary, ec);
  if (ec) {
    // The frame stays: it goes out with the next ready connection's first.
    _writeErrorLocked(ec.message());
    _ptErrorTime = now;
    return;
  }
  _ptErrorTime = ptime();
  _policy.audioSent(now);
  _sFrameBuffer.clear();
}

void RevWebSocket::_writeErrorLocked(const std::string& sError) {
  _inputLog.printToLog("REVWS: write error: %s\n", sError.c_str());
  _closeLocked();
  _wsStatus = REVWS_IDLE;
  SendAsrStatus("Data Send Failed");
}

// ---- connection start ----

void RevWebSocket::_beginConnectionLocked() {
  if (_wsStatus.load() != REVWS_IDLE) {
    VoroAPI::log->printToLog("REVWS: warning request to start a new connection from non-idle state\n");
    _closeLocked();
  }
  // Events of the connection left behind are no longer this recogniser's.
  _hdl.reset();
  _bCloseWhenOpen = false;
  ++_nRequestGeneration;
  _policy.attemptStarted(_now());
  _wsStatus = REVWS_CONNECTING;
  SendAsrStatus("Connecting...");
  VoroAPI::log->printToLog("REVWS: INFO: Profanity filter: %s!\n", _bProfanityFilter ? "on" : "off");
}

void RevWebSocket::_requestConnectionLocked() {
  _beginConnectionLocked();
  // The audio thread never makes the connection itself.
  boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_pAlive), nRequest = _nRequestGeneration] {
    if (alive.expired()) return;
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (nRequest != _nRequestGeneration || _wsStatus.load() != REVWS_CONNECTING) return;
    if (_bCloseWhenOpen) {
      // Closed before the connection was made: none is.
      _wsStatus = REVWS_IDLE;
      return;
    }
    (void)_openLocked();
  });
}

int RevWebSocket::startNewConnection() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  _beginConnectionLocked();
  return _openLocked();
}

std::string RevWebSocket::_buildServiceUri() const {
  std::string uri = "wss://" + _sHost + "/speechtotext/v1/stream?access_token=" + percentEncode(_sToken) +
                    "&content_type=audio/x-raw;layout=interleaved;rate=16000;format=S16LE;channels=1"
                    "&filter_profanity=" +
                    OnOff(_bProfanityFilter) + "&detailed_partials=true&transcriber=machine_v2&enable_speaker_switch=" +
                    OnOff(_diarization) + "&max_connection_wait_seconds=" + std::to_string(kMaxConnectionWaitSeconds);
  if (!_sVocabulary.empty()) uri += "&custom_vocabulary_id=" + percentEncode(_sVocabulary);
  return uri;
}

int RevWebSocket::_openLocked() {
  // The URL carries the token: it goes to the WebSocket library only.
  const int rc = _sHost.empty() ? -1 : _openConnection(_buildServiceUri());
  if (rc != 0) {
    _inputLog.printToLog("REVWS: connection inititalization error: %s\n",
                         _sHost.empty() ? "no service host is set" : "the connection could not be made");
    _hdl.reset();
    _wsStatus = REVWS_IDLE;
    SendAsrStatus("Init Failed");
    return -1;
  }
  _keepConnection(_hdl);
  _bConnectionAudioStarted = false;
  VoroAPI::log->printToLog("REVWS: connection initialized\n");
  return 0;
}

// ---- closing ----

void RevWebSocket::close() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (_wsStatus.load() != REVWS_READY || _hdl.expired()) {
    _closeLocked();
    return;
  }
  // The end of the stream: the service sends its last finals and closes the
  // connection itself; one that does not is closed after a moment.
  websocketpp::lib::error_code ec;
  _endpoint.send(_hdl, "EOS", websocketpp::frame::opcode::text, ec);
  if (ec) {
    VoroAPI::log->printToLog("Error sending end-of-stream text message while closing\n");
    _closeLocked();
    return;
  }
  _wsStatus = REVWS_CLEAN_CLOSE_REQUEST;
  VoroAPI::log->printToLog("REVWS: sent EOS; waiting up to %ld s for the last results\n", kEndOfStreamGraceSeconds);
  if (!_eosTimer) _eosTimer = AsrClock::current().makeTimer(_ios);
  const unsigned nRequest = _nRequestGeneration;
  _eosTimer->expiresFromNow(boost::posix_time::seconds(kEndOfStreamGraceSeconds));
  _eosTimer->asyncWait([this, alive = std::weak_ptr<int>(_pAlive), nRequest](const boost::system::error_code& e) {
    if (e == boost::asio::error::operation_aborted || alive.expired()) return;
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (nRequest == _nRequestGeneration && _wsStatus.load() == REVWS_CLEAN_CLOSE_REQUEST) _closeLocked();
  });
}

bool RevWebSocket::streamEnded() { return _wsStatus.load() != REVWS_CLEAN_CLOSE_REQUEST; }

void RevWebSocket::closeAll() { close(); }

void RevWebSocket::_closeLocked() {
  // One not open yet is closed once it opens.
  if (!_closeCurrentConnection() && _wsStatus.load() == REVWS_CONNECTING) _bCloseWhenOpen = true;
  SendAsrStatus("Closed");
}

// ---- connection events ----

void RevWebSocket::on_open(connection_hdl hdl) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (!_isCurrent(hdl) || _bCloseWhenOpen) {
    _closeGivenUp(hdl);
    return;
  }
  VoroAPI::log->printToLog("REVWS: on_open\n");
  DroverPacket::create()->asrStatus("Connected")->timestamp("connected_asr_engine")->send();
  _wsStatus = REVWS_CONNECTED;
}

void RevWebSocket::on_fail(connection_hdl hdl) {
  std::vector<asr_error_code> errors;
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (!_isCurrent(hdl)) return;
    _wsStatus = REVWS_IDLE;
    _policy.connectionEnded(_now());
    const HandshakeAnswer answer = _logFailedAttempt(hdl);
    SendAsrStatus("Failed");
    if (_countRefusal(answer)) errors.push_back(answer.refusalError());
    _hdl.reset();
  }
  _reportErrors(std::move(errors));
}

void RevWebSocket::on_close(connection_hdl hdl) {
  std::vector<asr_error_code> errors;
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (!_isCurrent(hdl)) return;
    _wsStatus = REVWS_IDLE;
    _policy.connectionEnded(_now());
    websocketpp::lib::error_code ec;
    const WebSockClient::connection_ptr con = _endpoint.get_con_from_hdl(hdl, ec);
    const int code = con ? static_cast<int>(con->get_remote_close_code()) : 0;
    if (con) {
      const std::string text = _closeText(con->get_remote_close_code(), con->get_remote_close_reason());
      _inputLog.printToLog("REVWS: %s\n", text.c_str());
      if (code >= 4000) _logRefusal("close code " + std::to_string(code), con->get_remote_close_reason());
    }
    const RevCloseAction action = revCloseAction(code, !_sVocabulary.empty());
    if (!action.logLine.empty()) VoroAPI::log->printToLog_str(action.logLine);
    switch (action.effect) {
      case RevCloseAction::Effect::kReconnect:
        break;
      case RevCloseAction::Effect::kDropVocabulary:
        _sVocabulary.clear();
        VoroAPI::log->printToLog("Will try again without custom vocabulary.\n");
        break;
      case RevCloseAction::Effect::kFatal:
        _vPendingErrors.push_back(action.error);
        break;
      case RevCloseAction::Effect::kCredentialsRefused:
        if (_credentialsRefused("close code " + std::to_string(code))) _vPendingErrors.push_back(action.error);
        break;
    }
    _hdl.reset();
    SendAsrStatus("Closed");
    errors.swap(_vPendingErrors);
  }
  _reportErrors(std::move(errors));
}

RevWebSocket::ptime RevWebSocket::_wordTimeBaseLocked() const {
  if (_bConnectionAudioStarted) return _ptConnectionAudioStart;
  const ptime start = _getAudioStart();
  return start.is_special() ? _now() : start;
}

void RevWebSocket::on_message(connection_hdl hdl, message_ptr msg) {
  std::unique_ptr<RevMessage> delivered;
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (!_isCurrent(hdl)) {
      std::cout << "REVWS: non-active connect handle on-message\n";
      return;
    }
    DroverPacket::Ptr firstResult;
    if (_isFirstResult) firstResult = DroverPacket::create("TIMESTAMP")->timestamp("first_asr_result");
    auto message = std::make_unique<RevMessage>(msg->get_payload(), _wordTimeBaseLocked(), getAudioClock(),
                                                _bProfanityFilter, _speakers);
    if ((message->type == "final" || message->type == "partial") && !message->aResultWords.hasWords()) return;
    if (message->type == "connected") {
      _policy.sessionStarted(_now());
      session_id = message->id;
      VoroAPI::log->printToLog("REVWS: Rev assigned job ID %s\n", session_id.c_str());
      _wsStatus = REVWS_READY;
      DroverPacket::create()->sessionID(session_id)->send();
      return;
    }
    if (message->type != "final" && message->type != "partial") {
      std::cout << "Unknown Rev message type: " << message->type << "\n";
      return;
    }
    _policy.resultsDelivered(_now());
    if (firstResult) firstResult->send();
    _isFirstResult = false;
    handleResultTime(*message);
    delivered = std::move(message);
  }
  _processMessageHandler(*delivered);
}

void RevWebSocket::_reportErrors(std::vector<asr_error_code> codes) {
  for (asr_error_code& code : codes) _userErrorHandler(code, _audioChannelIdx);
}
