#include "WatsonWebSocket.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>
#include <sstream>

#include "AsrHttpsDeadline.h"
#include "DroverPacket.h"
#include "HttpsUrl.h"
#include "LogPrint.h"
#include "TarrowGlobals.h"
#include "WatsonServiceErrors.h"

namespace {

constexpr int kLagReportOneIn = 30;
constexpr unsigned kWaitingReportMask = 0x1ff;  // one call in 512

HttpsClient::Options RequestOptions(std::chrono::milliseconds timeout) {
  HttpsClient::Options options;
  options.timeout = timeout;
  options.deadline = asrClockDeadline();
  return options;
}

void SendAsrStatus(const std::string& sStatus) { DroverPacket::create()->asrStatus(sStatus)->send(); }

void SendUsingModel(const std::string& sText) { DroverPacket::create()->usingModel(sText)->send(); }

// Next-generation models give interim results with low latency; the large
// speech models (a bare language, "en-US") do not take the parameter.
bool TakesLowLatency(const std::string& sModel) {
  auto endsWith = [&](const char* tail) {
    const std::string t = tail;
    return sModel.size() >= t.size() && sModel.compare(sModel.size() - t.size(), t.size(), t) == 0;
  };
  return endsWith("_Multimedia") || endsWith("_Telephony");
}

// One member a line, each indented by a tab, in the order the service
// documents them. The custom model's weight goes here, where the service's
// own client sends it, not into the URL.
std::string StartMessage(bool bProfanityFilter, const std::string& sBaseModel, const std::string& sCustomModel,
                         double dWeight) {
  std::string text = std::string("{\n") +
                     "\t\"action\": \"start\",\n"
                     "\t\"content-type\": \"audio/l16;rate=16000;channels=1\",\n"
                     "\t\"interim_results\": true,\n"
                     "\t\"timestamps\": true,\n"
                     "\t\"word_confidence\": true,\n"
                     "\t\"smart_formatting\": true,\n"
                     "\t\"profanity_filter\": " +
                     (bProfanityFilter ? "true" : "false") +
                     ",\n"
                     "\t\"inactivity_timeout\": -1";
  if (!sCustomModel.empty()) {
    std::ostringstream weight;
    weight << dWeight;
    text += ",\n\t\"customization_weight\": " + weight.str();
  }
  if (TakesLowLatency(sBaseModel)) text += ",\n\t\"low_latency\": true";
  return text + "\n}";
}

const char kStopMessage[] = "{\"action\": \"stop\"}";

bool SameConnection(const connection_hdl& a, const connection_hdl& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

WatsonWebSocket::WatsonWebSocket(boost::asio::io_context& ios, WatsonInitParams* params, size_t audioChannelIdx)
    : AsrWebSocket(audioChannelIdx),
      _ios(ios),
      _random(std::random_device{}()),
      _token(ios, RequestOptions(kTokenRequestTimeout)),
      _trainer(ios, RequestOptions(kTrainingRequestTimeout)) {
  _sLogName = "WWS";
  _defaultAllSettings();
  if (params != nullptr) setProviderSettings(params);
  _userErrorHandler = &AsrProvider::default_error_function;
  _nFrameWriteCntr = 0;
  // Connection lines carry the URI without its query, and the query holds
  // no secret: the token travels in a header.
  _endpoint.set_access_channels(websocketpp::log::alevel::connect);
  _initEndpoint(ios);
  _ptLastReset = _now();
  providerType = "watson";
}

WatsonWebSocket::~WatsonWebSocket() {
  _pAlive.reset();
  if (_stopTimer) _stopTimer->cancel();
  closeAll();
  _detachConnections();
}

void WatsonWebSocket::_defaultAllSettings() {
  _settings.maxLagMillis = 15000;
  _settings.bUseFinalResultOnly = false;
  _sBaseModel = kDefaultBaseModel;
  _bProfanityFilter = true;
  _isFirstResult = true;
}

void WatsonWebSocket::setProviderSettings(WatsonInitParams* params) {
  _bProfanityFilter = params->bProfanityFilter;
  if (!_bProfanityFilter) VoroAPI::log->printToLog("INFO: opted out of profanity filtering\n");
  DroverPacket::allowConfidence = true;
  _sWatsonUriBase = params->sWatsonUriBase;
  _token.setServiceHost(params->sTokenServiceHost);
  setServiceCredentials(TULO_WATSON_SECRET_KEY);
  if (!params->sCustomModel.empty()) {
    VoroAPI::log->printToLog("INFO: Using custom model %s (audio ch %lu)\n", params->sCustomModel.c_str(),
                             static_cast<unsigned long>(_audioChannelIdx));
    if (_audioChannelIdx == 0) std::cout << "using custom model" << std::endl;
    setCustomModelId(params->sCustomModel, params->dCustomModelWeight);
  } else if (_audioChannelIdx == 0) {
    VoroAPI::log->printToLog("INFO: Not using a custom model\n");
  }
  if (!params->sAcousticModel.empty()) setAcousticModelId(params->sAcousticModel);
  if (!params->sBaseModel.empty()) {
    setBaseModel(params->sBaseModel);
    if (_audioChannelIdx == 0) VoroAPI::log->printToLog("INFO: Using base model %s\n", _sBaseModel.c_str());
  }
}

void WatsonWebSocket::setServiceCredentials(const std::string& sApiKey) {
  _sWatsonServiceKey = sApiKey;
  _token.setApiKey(_sWatsonServiceKey);
  _setSecretsToMask({_sWatsonServiceKey});
  _trainer.setService(_sWatsonUriBase, _sWatsonServiceKey, _sOriginalCustomModel);
}

void WatsonWebSocket::setServiceCredentials(const std::string& sUser, const std::string& sPassword) {
  (void)sUser;
  (void)sPassword;
  static constexpr const char* kRefused = "WWS: attempt to use deprecated Cloud Foundry authentication! Won't work!\n";
  VoroAPI::log->printToLog("%s", kRefused);
  std::cout << kRefused;
}

void WatsonWebSocket::setCustomModelId(const std::string& sModel, double dWeight) {
  setCustomModelId(sModel);
  _dCustomModelWeight = dWeight;
}

void WatsonWebSocket::setCustomModelId(const std::string& sModel) {
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    _sCustomModel = sModel;
    _sOriginalCustomModel = sModel;
  }
  DroverPacket::create()->modelID(sModel)->send();
  _trainer.setService(_sWatsonUriBase, _sWatsonServiceKey, sModel);
}

void WatsonWebSocket::setAcousticModelId(const std::string& sModel) { _sAcousticModel = sModel; }

void WatsonWebSocket::setBaseModel(const std::string& sModel) { _sBaseModel = sModel; }

bool WatsonWebSocket::setSpeech2TextSettings(const WWS_speech2text_settings& settings) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  _settings = settings;
  return _validateSettings(_settings);
}

bool WatsonWebSocket::_validateSettings(const WWS_speech2text_settings& settings) const {
  (void)settings;
  return true;
}

void WatsonWebSocket::setLearningDir(std::string sDir) { _trainer.setLearningDir(std::move(sDir)); }

size_t WatsonWebSocket::connectionCount() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return _sockets.size();
}

std::string WatsonWebSocket::customModelInUse() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return _sCustomModel;
}

bool WatsonWebSocket::isReady() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return _isReadyLocked();
}

bool WatsonWebSocket::isActive() { return isReady(); }

bool WatsonWebSocket::_isReadyLocked() const { return !_sockets.empty() && _sockets.back().status == WSS_READY; }

bool WatsonWebSocket::addCorpus(std::string sCorpus) {
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (_sCustomModel.empty()) return false;
  }
  return _trainer.addCorpus(sCorpus);
}

// ---- audio ----

void WatsonWebSocket::sendAudio(const void* data, size_t len) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  const ptime now = _now();
  if (_isReadyLocked()) {
    const ptime lastSent = _getLastAudioSent();
    if (lastSent.is_special() || lastSent < _ptLastReset) {
      const ptime start = _startAudioClock();
      VoroAPI::log->printToLog("WWS: Audio beginning on newly reset socket, time base reset\n");
      std::cout << "setting ptAudioClock to " << boost::posix_time::to_simple_string(start) << std::endl;
    } else {
      _advanceAudioClock(len);
    }
    _setLastAudioSent(now);
    _sAudioPayload.append(static_cast<const char*>(data), len);
    if (_nFrameWriteCntr++ < static_cast<unsigned>(_kAudioWriteSizeInFrames)) return;
    const connection_hdl hdl = _sockets.back().hdl;
    websocketpp::lib::error_code ec;
    _endpoint.send(hdl, _sAudioPayload.data(), _sAudioPayload.size(), websocketpp::frame::opcode::binary, ec);
    if (ec) {
      _handleWriteError(hdl, ec.message());
    } else {
      _ptErrorTime = ptime();
      _policy.audioSent(now);
    }
    _discardFrame();
    return;
  }

  if (!_sockets.empty()) {
    if (_policy.checkLiveness(now) == AsrConnectionPolicy::Liveness::kStartUnanswered) {
      // The liveness watch: a start the service does not answer with
      // "listening" within a few seconds is reset and said.
      VoroAPI::log->printToLog("WWS: the start was not answered in %ld s; resetting the connection\n",
                               static_cast<long>(_policy.rules().startAnswerLimit.total_seconds()));
      SendAsrStatus("Start not answered, resetting");
      _close(_sockets.back().hdl);
      _policy.connectionEnded(now);
      _ptErrorTime = ptime();
    } else if (!_ptErrorTime.is_special() &&
               now - _ptErrorTime > boost::posix_time::seconds(kNotReadyTeardownSeconds)) {
      VoroAPI::log->printToLog("WWS: socket in a weird state for too long, initiating full teardown\n");
      _close(_sockets.back().hdl);
    } else if (_ptErrorTime.is_special()) {
      VoroAPI::log->printToLog("WWS: No audio uplink but error timer hasn't been set, setting now\n");
      _ptErrorTime = now;
    }
  } else if (_policy.mayAttempt(now)) {
    // A failed start is tried again once the policy allows.
    (void)_startNewConnectionLocked();
    _ptErrorTime = now;
  }
  if ((_random() & kWaitingReportMask) == 0) {
    VoroAPI::log->printToLog("WWS: warning: Audio can't be uplinked, socket not yet ready.\n");
    SendAsrStatus("Waiting");
  }
}

void WatsonWebSocket::_discardFrame() {
  _sAudioPayload.clear();
  _nFrameWriteCntr = 0;
}

// ---- connection start ----

int WatsonWebSocket::startNewConnection() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return _startNewConnectionLocked();
}

int WatsonWebSocket::_startNewConnectionLocked() {
  if (_bConnectionStarting) return 0;
  if (_sWatsonUriBase.empty()) {
    VoroAPI::log->printToLog("WWS: no speech service address is set; cannot connect\n");
    return -1;
  }
  if (_policy.jobEnded()) return -1;
  SendAsrStatus("Connecting...");
  _bConnectionStarting = true;
  _policy.attemptStarted(_now());
  // The token request and the connection are made on the I/O thread: the
  // audio thread never waits for the network.
  boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_pAlive), nStart = _nStartGeneration] {
    if (!alive.expired()) _beginConnection(nStart);
  });
  return 0;
}

void WatsonWebSocket::_beginConnection(unsigned nStart) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (nStart != _nStartGeneration) return;
  if (_token.isFresh(_now())) {
    (void)_openServiceConnection();
    return;
  }
  VoroAPI::log->printToLog("WWS: info: renewing connection token\n");
  if (!_token.renew([this](bool bRenewed) { _handleTokenRenewed(bRenewed); })) _bConnectionStarting = false;
}

void WatsonWebSocket::_handleTokenRenewed(bool bRenewed) {
  std::vector<asr_error_code> errors;
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (bRenewed) {
      (void)_openServiceConnection();
      return;
    }
    // A later audio chunk asks again, once the policy allows.
    _bConnectionStarting = false;
    if (_token.keyRefused()) {
      _logRefusal("the token service answered HTTP " + std::to_string(_token.lastStatus()), "");
      if (_credentialsRefused("the API key, HTTP " + std::to_string(_token.lastStatus()))) {
        errors.push_back(ERROR_NO_AUTHENTICATE);
      }
    }
  }
  _reportErrors(std::move(errors));
}

std::string WatsonWebSocket::_buildServiceUri() {
  std::string uri = "wss://" + _sWatsonUriBase + "/v1/recognize?model=" + percentEncode(_sBaseModel);
  if (!_sCustomModel.empty()) {
    uri += "&language_customization_id=" + percentEncode(_sCustomModel);
    SendUsingModel("Using Topic Model");
  } else if (!_sOriginalCustomModel.empty()) {
    SendUsingModel("Not Using Topic Model");
  }
  if (!_sAcousticModel.empty()) uri += "&acoustic_customization_id=" + percentEncode(_sAcousticModel);
  return uri;
}

int WatsonWebSocket::_openServiceConnection() {
  _bConnectionStarting = false;
  const std::string uri = _buildServiceUri();
  if (_openConnection(uri, {{"Authorization", "Bearer " + _token.value()}}) < 0) {
    VoroAPI::log->printToLog("WWS: connect initialization error: %s\n", "the connection could not be made");
    if (_sockets.empty()) SendAsrStatus("Init Failed");
    return -1;
  }
  _sockets.push_back({WSS_CONNECTING, _hdl});
  _keepConnection(_hdl);
  VoroAPI::log->printToLog("WWS: new connection initialized - there are now %zu here\n", _sockets.size());
  _ptLastReset = _now();
  return 0;
}

// ---- connection events ----

void WatsonWebSocket::on_open(connection_hdl hdl) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (!_isListed(hdl)) {
    // Taken off the list while it was still opening.
    VoroAPI::log->printToLog("WWS: a connection dropped while opening has opened; closing it\n");
    _endConnection(hdl);
    return;
  }
  if (_isMostRecentHdl(hdl)) {
    DroverPacket::create()->asrStatus("Connected")->timestamp("connected_asr_engine")->send();
  }
  _setStatus(hdl, WSS_SOCK_OPEN);
  (void)_sendStart(hdl);
}

int WatsonWebSocket::_sendStart(connection_hdl hdl) {
  VoroAPI::log->printToLog("WSS: sending param JSON\n");
  websocketpp::lib::error_code ec;
  _endpoint.send(hdl, StartMessage(_bProfanityFilter, _sBaseModel, _sCustomModel, _dCustomModelWeight),
                 websocketpp::frame::opcode::text, ec);
  if (ec) {
    _handleWriteError(hdl, ec.message());
    return -1;
  }
  _setStatus(hdl, WSS_SENT_PARAMS);
  return 0;
}

int WatsonWebSocket::_sendStop(connection_hdl hdl) {
  websocketpp::lib::error_code ec;
  _endpoint.send(hdl, "", 0, websocketpp::frame::opcode::binary, ec);
  if (ec) {
    _handleWriteError(hdl, ec.message());
    return -1;
  }
  _setStatus(hdl, WSS_SENT_STOP);
  return 0;
}

void WatsonWebSocket::on_fail(connection_hdl hdl) {
  std::vector<asr_error_code> errors;
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    _handleFailLocked(hdl);
    errors.swap(_vPendingErrors);
  }
  _reportErrors(std::move(errors));
}

void WatsonWebSocket::_handleFailLocked(connection_hdl hdl) {
  websocketpp::lib::error_code ec;
  WebSockClient::connection_ptr con = _endpoint.get_con_from_hdl(hdl, ec);
  _errorReason = con ? con->get_ec().message() : ec.message();
  _inputLog.printToLog("WWS: Web socket connection has failed: %s\n", _errorReason.c_str());
  const bool bCurrent = _isMostRecentHdl(hdl);
  if (bCurrent) SendAsrStatus("Failed");
  const HandshakeAnswer answer = _handshakeAnswer(hdl);
  _logRefusal(answer);
  _removeHdl(hdl);
  const bool bModelSuspect = _errorReason.find("Invalid HTTP status") != std::string::npos ||
                             _errorReason.find("opening handshake timed out") != std::string::npos;
  // A refused custom model is left out before a refusal of the model or a
  // parameter counts towards the end of the job; one of the key counts at
  // once.
  const bool bDropCustomModel = bModelSuspect && !_sCustomModel.empty();
  if (bCurrent && (answer.refusesCredentials() || !bDropCustomModel) && _countRefusal(answer)) {
    _vPendingErrors.push_back(answer.refusalError());
    return;
  }
  if (!bDropCustomModel) return;
  _trainer._trainModel();
  VoroAPI::log->printToLog("Going to train model, but retry subsequent attempts without the custom model %s\n",
                           _sCustomModel.c_str());
  _sCustomModel.clear();
  SendUsingModel("There was an error using model");
}

void WatsonWebSocket::on_close(connection_hdl hdl) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  websocketpp::lib::error_code ec;
  WebSockClient::connection_ptr con = _endpoint.get_con_from_hdl(hdl, ec);
  if (con) {
    const auto code = con->get_remote_close_code();
    _errorReason = "close code: " + std::to_string(code) + " (" + websocketpp::close::status::get_string(code) +
                   "), close reason: " + con->get_remote_close_reason();
  } else {
    _errorReason = "close code: unknown (" + ec.message() + ")";
  }
  _inputLog.printToLog("WWS: %s\n", _errorReason.c_str());
  if (_isMostRecentHdl(hdl)) SendAsrStatus("Closed");
  _removeHdl(hdl);
}

void WatsonWebSocket::on_message(connection_hdl hdl, message_ptr msg) {
  std::optional<WatsonMessage> delivered;
  std::vector<asr_error_code> errors;
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    DroverPacket::Ptr firstResult;
    if (_isFirstResult) firstResult = DroverPacket::create("TIMESTAMP")->timestamp("first_asr_result");
    WatsonMessage message(msg->get_payload(), _getAudioStart(), _bProfanityFilter);
    if (_isMostRecentHdl(hdl) && !message.hasError) _policy.replyReceived(_now());
    if (!_shouldTerminate(hdl, message)) {
      if (_isMostRecentHdl(hdl)) _policy.resultsDelivered(_now());
      if (firstResult) firstResult->send();
      _isFirstResult = false;
      handleResultTime(message);
      _detectLag(message, hdl);
      delivered = std::move(message);
    }
    errors.swap(_vPendingErrors);
  }
  _reportErrors(std::move(errors));
  if (delivered) _processMessageHandler(*delivered);
}

void WatsonWebSocket::_reportErrors(std::vector<asr_error_code> codes) {
  for (asr_error_code& code : codes) _userErrorHandler(code, _audioChannelIdx);
}

bool WatsonWebSocket::_shouldTerminate(connection_hdl hdl, const WatsonMessage& message) {
  bool bDrop = false;
  if (message.hasError) {
    _handleWatsonError(hdl, message.errorMessage);
    bDrop = true;
  }
  if (message.isListening) {
    _handleListeningState(hdl);
    bDrop = true;
  }
  if (!message.aResultWords.hasWords()) bDrop = true;
  if (!message.isFinal && _settings.bUseFinalResultOnly) bDrop = true;
  return bDrop;
}

bool WatsonWebSocket::_handleWatsonError(connection_hdl hdl, const std::string& sError) {
  _inputLog.printToLog("WWS: connection error message: %s\n", sError.c_str());
  const bool bCurrent = _isMostRecentHdl(hdl);
  // Off the list and closed: nothing else would ever close it.
  if (_isListed(hdl)) _endConnection(hdl);
  _removeHdl(hdl);
  const WatsonServiceErrorAction action = classifyWatsonServiceError(sError, bCurrent);
  if (!action.sAsrStatus.empty()) {
    DroverPacket::Ptr packet = DroverPacket::create()->asrStatus(action.sAsrStatus);
    if (!action.sErrorReason.empty()) packet->errorReason(action.sErrorReason, true);
    packet->send();
  }
  if (action.bInvalidParams) _vPendingErrors.push_back(ERROR_INVALID_PARAMS);
  return action.bHandled;
}

void WatsonWebSocket::_handleListeningState(connection_hdl hdl) {
  VoroAPI::log->printToLog("WWS: got listening message\n");
  switch (_getStatus(hdl)) {
    case WSS_SENT_PARAMS:
      _setStatus(hdl, WSS_READY);
      VoroAPI::log->printToLog("WWS: connection ready\n");
      if (_isMostRecentHdl(hdl)) {
        SendAsrStatus("Active");
        _policy.sessionStarted(_now());
      }
      break;
    case WSS_SENT_STOP:
      // Stopped at shut-down: its last finals are in.
      if (_isFinishing(hdl)) {
        VoroAPI::log->printToLog("WWS: the last results of a stopped connection are in; closing it\n");
        _close(hdl);
        break;
      }
      (void)_sendStart(hdl);
      break;
    case WSS_SOCK_OPEN:
      (void)_sendStart(hdl);
      break;
    case WSS_NONE:
    case WSS_IDLE:
    case WSS_CONNECTING:
    case WSS_READY:
      _close(hdl);
      break;
  }
  _discardFrame();
}

void WatsonWebSocket::_detectLag(const WatsonMessage& message, connection_hdl hdl) {
  if (message.ptLatestResultTime.is_special()) return;
  const double lagMillis = static_cast<double>((_now() - message.ptLatestResultTime).total_milliseconds());
  if (lagMillis > _settings.maxLagMillis && _getStatus(hdl) == WSS_READY) {
    VoroAPI::log->printToLog("WWS: Warning, lag at %f secs, resetting context\n", lagMillis / 1000.0);
    if (_isMostRecentHdl(hdl)) SendAsrStatus("Lag detected, refreshing context");
    _ptLastReset = _now();
    _ptErrorTime = _ptLastReset;
    _close(hdl);
  } else if (_random() % kLagReportOneIn == 0) {
    VoroAPI::log->printToLog("WWS: randomized lag check, measured %f secs\n", lagMillis / 1000.0);
  }
}

// ---- connection removal ----

void WatsonWebSocket::close() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  // A start on its way would open a connection after the close.
  ++_nStartGeneration;
  _bConnectionStarting = false;
  _token.cancel();
  // Ready connections are told the audio has ended and get a moment for
  // their last finals; the others go at once.
  std::vector<connection_hdl> stopped;
  for (const auto& entry : std::vector<SocketInstance>(_sockets)) {
    if (entry.status != WSS_READY || entry.bFinishing) {
      if (!entry.bFinishing) _close(entry.hdl);
      continue;
    }
    websocketpp::lib::error_code ec;
    _endpoint.send(entry.hdl, kStopMessage, websocketpp::frame::opcode::text, ec);
    if (ec) {
      _close(entry.hdl);
      continue;
    }
    _setStatus(entry.hdl, WSS_SENT_STOP);
    for (auto& e : _sockets) {
      if (SameConnection(e.hdl, entry.hdl)) e.bFinishing = true;
    }
    stopped.push_back(entry.hdl);
  }
  _discardFrame();
  if (stopped.empty()) return;
  VoroAPI::log->printToLog("WWS: sent stop; waiting up to %ld s for the last results\n", kStopGraceSeconds);
  if (!_stopTimer) _stopTimer = AsrClock::current().makeTimer(_ios);
  _stopTimer->expiresFromNow(boost::posix_time::seconds(kStopGraceSeconds));
  _stopTimer->asyncWait([this, alive = std::weak_ptr<int>(_pAlive)](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || alive.expired()) return;
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    for (const auto& entry : std::vector<SocketInstance>(_sockets)) {
      if (entry.bFinishing) _close(entry.hdl);
    }
  });
}

bool WatsonWebSocket::streamEnded() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  for (const auto& entry : _sockets) {
    if (entry.bFinishing) return false;
  }
  return true;
}

bool WatsonWebSocket::_isFinishing(connection_hdl hdl) const {
  for (const auto& entry : _sockets) {
    if (SameConnection(entry.hdl, hdl)) return entry.bFinishing;
  }
  return false;
}

void WatsonWebSocket::closeAll() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  _closeAllLocked();
}

void WatsonWebSocket::_closeAllLocked() {
  // A start on its way would open a connection after the close.
  ++_nStartGeneration;
  _bConnectionStarting = false;
  _token.cancel();
  while (!_sockets.empty()) {
    const size_t before = _sockets.size();
    _close(_sockets.front().hdl);
    if (_sockets.size() >= before) {
      VoroAPI::log->printToLog("May be failing to delete WebSockets on close: %zu left\n", _sockets.size());
      return;
    }
  }
}

void WatsonWebSocket::_close(connection_hdl hdl) {
  _endConnection(hdl);
  if (_isMostRecentHdl(hdl)) SendAsrStatus("Closed");
  _removeHdl(hdl);
}

void WatsonWebSocket::_endConnection(connection_hdl hdl) {
  websocketpp::lib::error_code ec;
  _endpoint.close(hdl, websocketpp::close::status::going_away, "", ec);
  if (ec) VoroAPI::log->printToLog("WWS: Error closing connection : %s\n", ec.message().c_str());
}

void WatsonWebSocket::_handleWriteError(connection_hdl hdl, const std::string& sError) {
  _inputLog.printToLog("WWS: write error: %s\n", sError.c_str());
  _close(hdl);
}

// ---- list bookkeeping ----

void WatsonWebSocket::_setStatus(connection_hdl hdl, ws_status_type status) {
  for (size_t i = 0; i < _sockets.size(); ++i) {
    if (!SameConnection(_sockets[i].hdl, hdl)) continue;
    VoroAPI::log->printToLog("Setting status %d on socket %zu\n", static_cast<int>(status), i);
    _sockets[i].status = status;
    return;
  }
}

ws_status_type WatsonWebSocket::_getStatus(connection_hdl hdl) const {
  for (const auto& entry : _sockets) {
    if (SameConnection(entry.hdl, hdl)) return entry.status;
  }
  return WSS_NONE;
}

bool WatsonWebSocket::_isMostRecentHdl(connection_hdl hdl) const {
  return !_sockets.empty() && SameConnection(_sockets.back().hdl, hdl);
}

bool WatsonWebSocket::_isListed(connection_hdl hdl) const {
  for (const auto& entry : _sockets) {
    if (SameConnection(entry.hdl, hdl)) return true;
  }
  return false;
}

void WatsonWebSocket::_removeHdl(connection_hdl hdl) {
  if (_isMostRecentHdl(hdl)) {
    _ptLastReset = _now();
    _policy.connectionEnded(_ptLastReset);
  }
  for (size_t i = 0; i < _sockets.size(); ++i) {
    if (!SameConnection(_sockets[i].hdl, hdl)) continue;
    VoroAPI::log->printToLog("Removing socket %zu and decrementing indexes above\n", i);
    _sockets.erase(_sockets.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
  VoroAPI::log->printToLog("WWS: asked to remove a socket seemingly already cleaned up\n");
}
