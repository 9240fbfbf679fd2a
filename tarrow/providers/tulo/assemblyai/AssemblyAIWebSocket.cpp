#include "AssemblyAIWebSocket.h"

#include <json/reader.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>

#include "DroverPacket.h"
#include "LogPrint.h"
#include "ProviderCodeWords.h"
#include "TarrowGlobals.h"

namespace {

void SendAsrStatus(const std::string& sStatus) { DroverPacket::create()->asrStatus(sStatus)->send(); }

// The status, and the same text as the reason of a track error.
void SendTrackError(const std::string& sStatus) {
  DroverPacket::create()->asrStatus(sStatus)->errorReason(sStatus, true)->send();
}

bool SameConnection(const connection_hdl& a, const connection_hdl& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

AssemblyAIWebSocket::AssemblyAIWebSocket(boost::asio::io_context& ios, AssemblyAIInitParams* params,
                                         size_t audioChannelIdx)
    : AsrWebSocket(audioChannelIdx), _ios(ios) {
  _sLogName = AAI_OBF;
  _defaultAllSettings();
  if (params != nullptr) {
    _sHost = params->sRealtimeHost;
    // The service takes no request without a model.
    _sQuery = std::string("&speech_model=") + params->sSpeechModel;
    if (params->bLanguageDetection) _sQuery += "&language_detection=true";
  }
  if (_sHost.empty()) VoroAPI::log->printToLog("%s: no real-time service host is set; cannot connect\n", AAI_OBF.c_str());
  _setSecretsToMask({TULO_ASSEMBLYAI_ACCESS_TOKEN});
  // Connection lines carry the URL without its query, and the URL holds no
  // secret: the token travels in a header.
  _endpoint.set_access_channels(websocketpp::log::alevel::connect);
  _wsStatus = AAIWS_IDLE;
  _initEndpoint(ios);
  providerType = "assemblyai";
  VoroAPI::log->printToLog("%s: Constructed %s\n", AAI_OBF.c_str(), AAI_OBF.c_str());
}

AssemblyAIWebSocket::~AssemblyAIWebSocket() {
  _pAlive.reset();
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (_terminateTimer) _terminateTimer->cancel();
  }
  _detachConnections();
}

void AssemblyAIWebSocket::_defaultAllSettings() { _isFirstResult = true; }

bool AssemblyAIWebSocket::isActive() {
  const aaiws_status_type status = _wsStatus.load();
  return status == AAIWS_CONNECTED || status == AAIWS_READY;
}

// Ready whenever audio flows, so that the player meters what this
// recogniser takes.
bool AssemblyAIWebSocket::isReady() { return isActive(); }

size_t AssemblyAIWebSocket::bufferedChunks() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return _nFrameChunks;
}

bool AssemblyAIWebSocket::_isCurrent(connection_hdl hdl) const {
  return !_hdl.expired() && SameConnection(hdl, _hdl);
}

// ---- audio ----

void AssemblyAIWebSocket::sendAudio(const void* data, size_t len) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  const aaiws_status_type status = _wsStatus.load();
  if ((status == AAIWS_CONNECTING || status == AAIWS_CONNECTED) &&
      _policy.checkLiveness(_now()) == AsrConnectionPolicy::Liveness::kStartUnanswered) {
    // The liveness watch: a connection the service has not begun a session
    // on within a few seconds is reset and said; a later chunk starts
    // another once the policy allows.
    VoroAPI::log->printToLog("%s: the start was not answered in %ld s; resetting the connection\n", AAI_OBF.c_str(),
                             static_cast<long>(_policy.rules().startAnswerLimit.total_seconds()));
    SendAsrStatus("Start not answered, resetting");
    _closeLocked();
    _policy.connectionEnded(_now());
    _wsStatus = AAIWS_IDLE;
    _hdl.reset();
    ++_nRequestGeneration;
    return;
  }
  switch (status) {
    case AAIWS_IDLE:
      if (!_policy.mayAttempt(_now())) return;
      _requestConnectionLocked();
      return;
    case AAIWS_CONNECTED:
    case AAIWS_READY: {
      const ptime now = _now();
      // One timeline for the recogniser's life, counting only what it takes.
      if (_getLastAudioSent().is_special()) {
        _startAudioClock();
      } else {
        _advanceAudioClock(len);
      }
      _setLastAudioSent(now);
      if (_sFrameBuffer.empty()) _ptBufferStart = getAudioClock();
      _sFrameBuffer.append(static_cast<const char*>(data), len);
      if (++_nFrameChunks >= kChunksPerMessage) _sendFrameLocked();
      return;
    }
    case AAIWS_FAILED:
    case AAIWS_RESTARTING:
    case AAIWS_CONNECTING:
      return;
  }
}

void AssemblyAIWebSocket::_sendFrameLocked() {
  if (!_bConnectionAudioStarted) {
    _ptConnectionAudioStart = _ptBufferStart;
    _bConnectionAudioStarted = true;
  }
  websocketpp::lib::error_code ec;
  // Raw PCM in a binary frame: 220 ms, within the 50 to 1000 ms the service takes.
  _endpoint.send(_hdl, _sFrameBuffer.data(), _sFrameBuffer.size(), websocketpp::frame::opcode::binary, ec);
  if (ec) {
    // Buffer and count stay as they are.
    _writeErrorLocked(ec.message());
    std::cout << "write error" << std::endl;
    return;
  }
  _policy.audioSent(_now());
  _sFrameBuffer.clear();
  _nFrameChunks = 0;
}

void AssemblyAIWebSocket::_writeErrorLocked(const std::string& sError) {
  _inputLog.printToLog("%s: write error: %s\n", AAI_OBF.c_str(), sError.c_str());
  std::cout << AAI_OBF << ": write error: " << sError << "\n";
  _closeLocked();
  _wsStatus = AAIWS_FAILED;
  SendTrackError("Write Failed");
  _inputLog.printToLog("%s: write error: %s\n", AAI_OBF.c_str(), sError.c_str());
  _closeLocked();
}

// ---- connection start ----

void AssemblyAIWebSocket::_requestConnectionLocked() {
  _policy.attemptStarted(_now());
  _wsStatus = AAIWS_CONNECTING;
  _hdl.reset();
  _bCloseWhenOpen = false;
  const unsigned nRequest = ++_nRequestGeneration;
  // The audio thread never makes the connection itself.
  boost::asio::post(_ios, [this, alive = std::weak_ptr<int>(_pAlive), nRequest] {
    if (alive.expired()) return;
    {
      std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
      if (nRequest != _nRequestGeneration || _wsStatus.load() != AAIWS_CONNECTING) return;
    }
    if (_newConnectionHandler) _newConnectionHandler();
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (nRequest != _nRequestGeneration || _wsStatus.load() != AAIWS_CONNECTING) return;
    if (_bCloseWhenOpen) {
      // Closed before the connection was made: none is.
      _wsStatus = AAIWS_IDLE;
      return;
    }
    (void)_openLocked();
  });
}

int AssemblyAIWebSocket::startNewConnection() {
  if (_newConnectionHandler) _newConnectionHandler();
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  _policy.attemptStarted(_now());
  _wsStatus = AAIWS_CONNECTING;
  _hdl.reset();
  _bCloseWhenOpen = false;
  ++_nRequestGeneration;
  return _openLocked();
}

int AssemblyAIWebSocket::_openLocked() {
  const std::string uri = "wss://" + _sHost + kStreamingPath + _sQuery;
  VoroAPI::log->printToLog("%s: _endpoint.get_connection: %s\n", AAI_OBF.c_str(), uri.c_str());
  const int rc = _sHost.empty() ? -1 : _openConnection(uri, {{"Authorization", TULO_ASSEMBLYAI_ACCESS_TOKEN}});
  if (rc != 0) {
    VoroAPI::log->printToLog("%s: connection initialization error: %s\n", AAI_OBF.c_str(),
                             _sHost.empty() ? "no service host is set" : "the connection could not be made");
    _hdl.reset();
    _wsStatus = AAIWS_FAILED;
    SendTrackError("Init Failed");
    return -1;
  }
  _keepConnection(_hdl);
  _bConnectionAudioStarted = false;
  _bTerminating = false;
  _heldTurnEnd.reset();
  _nLastEndedTurn = -1;
  VoroAPI::log->printToLog("%s: connection initialized\n", AAI_OBF.c_str());
  return 0;
}

context_ptr AssemblyAIWebSocket::on_tls_init(connection_hdl hdl) {
  context_ptr ctx = AsrWebSocket::on_tls_init(hdl);
  if (!ctx) {
    std::cout << "Error in context pointer: the TLS context could not be set up" << std::endl;
    return nullptr;
  }
  try {
    ctx->set_options(boost::asio::ssl::context::single_dh_use);
  } catch (const std::exception& e) {
    std::cout << "Error in context pointer: " << e.what() << std::endl;
    _sslContext.reset();
    return nullptr;
  }
  return ctx;
}

// ---- closing ----

void AssemblyAIWebSocket::close() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  const aaiws_status_type status = _wsStatus.load();
  if ((status != AAIWS_CONNECTED && status != AAIWS_READY) || _hdl.expired() || _bTerminating) {
    _closeLocked();
    return;
  }
  // The end of the session: the service sends its last turns, then
  // "Termination", and closes; one that does not is closed after a moment.
  websocketpp::lib::error_code ec;
  _endpoint.send(_hdl, kTerminateMessage, websocketpp::frame::opcode::text, ec);
  if (ec) {
    _closeLocked();
    return;
  }
  _bTerminating = true;
  VoroAPI::log->printToLog("%s: sent Terminate; waiting up to %ld s for the last turns\n", AAI_OBF.c_str(),
                           kTerminateGraceSeconds);
  if (!_terminateTimer) _terminateTimer = AsrClock::current().makeTimer(_ios);
  const unsigned nRequest = _nRequestGeneration;
  _terminateTimer->expiresFromNow(boost::posix_time::seconds(kTerminateGraceSeconds));
  _terminateTimer->asyncWait([this, alive = std::weak_ptr<int>(_pAlive), nRequest](const boost::system::error_code& e) {
    if (e == boost::asio::error::operation_aborted || alive.expired()) return;
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (nRequest == _nRequestGeneration && _bTerminating) _closeLocked();
  });
}

bool AssemblyAIWebSocket::streamEnded() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return !_bTerminating;
}

void AssemblyAIWebSocket::_closeLocked() {
  // One not open yet is closed once it opens.
  if (_wsStatus.load() != AAIWS_FAILED && !_closeCurrentConnection() && _wsStatus.load() == AAIWS_CONNECTING) {
    _bCloseWhenOpen = true;
  }
  SendAsrStatus("Closed");
}

// ---- connection events ----

void AssemblyAIWebSocket::on_open(connection_hdl hdl) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (!_isCurrent(hdl) || _bCloseWhenOpen) {
    _closeGivenUp(hdl);
    return;
  }
  VoroAPI::log->printToLog("%s: on_open\n", AAI_OBF.c_str());
  DroverPacket::create()->asrStatus("Connected")->timestamp("connected_asr_engine")->send();
  _wsStatus = AAIWS_CONNECTED;
}

void AssemblyAIWebSocket::on_fail(connection_hdl hdl) {
  std::vector<asr_error_code> errors;
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (!_isCurrent(hdl)) return;
    const HandshakeAnswer answer = _logFailedAttempt(hdl);
    SendAsrStatus("Failed");
    // The next attempt comes when the connection policy allows.
    _wsStatus = AAIWS_IDLE;
    _policy.connectionEnded(_now());
    _hdl.reset();
    if (_countRefusal(answer)) errors.push_back(answer.refusalError());
  }
  _reportErrors(std::move(errors));
}

void AssemblyAIWebSocket::on_close(connection_hdl hdl) {
  std::vector<asr_error_code> errors;
  std::vector<std::unique_ptr<AssemblyAIMessage>> delivered;
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (!_isCurrent(hdl)) return;
    _wsStatus = AAIWS_IDLE;
    _policy.connectionEnded(_now());
    if (_heldTurnEnd) delivered.push_back(std::move(_heldTurnEnd));
    _bTerminating = false;
    websocketpp::lib::error_code ec;
    const WebSockClient::connection_ptr con = _endpoint.get_con_from_hdl(hdl, ec);
    if (con) {
      const auto code = con->get_remote_close_code();
      const std::string closeReason = con->get_remote_close_reason();
      const std::string text = _closeText(code, closeReason);
      _inputLog.printToLog("%s: %s\n", AAI_OBF.c_str(), text.c_str());
      if (refusesCredentials(code, closeReason) && _credentialsRefused("close code " + std::to_string(code))) {
        errors.push_back(ERROR_NO_AUTHENTICATE);
      }
    }
    _hdl.reset();
    SendAsrStatus("Closed");
  }
  _reportErrors(std::move(errors));
  _deliver(std::move(delivered));
}

bool AssemblyAIWebSocket::refusesCredentials(int closeCode, const std::string& sReason) {
  // The streaming service closes with 1008 for a missing or refused key
  // and for its concurrency limit; only the first is the key's fault. Its
  // earlier protocol used 4001 to 4003 for the key and the account.
  if (closeCode == 1008) return sReason.find("oncurren") == std::string::npos;
  return closeCode >= 4001 && closeCode <= 4003;
}

void AssemblyAIWebSocket::_reportErrors(std::vector<asr_error_code> codes) {
  for (asr_error_code& code : codes) _userErrorHandler(code, _audioChannelIdx);
}

void AssemblyAIWebSocket::_deliver(std::vector<std::unique_ptr<AssemblyAIMessage>> messages) {
  for (auto& message : messages) _processMessageHandler(*message);
}

AssemblyAIWebSocket::ptime AssemblyAIWebSocket::_wordTimeBaseLocked() const {
  if (_bConnectionAudioStarted) return _ptConnectionAudioStart;
  const ptime clock = getAudioClock();
  return clock.is_special() ? _now() : clock;
}

void AssemblyAIWebSocket::on_message(connection_hdl hdl, message_ptr msg) {
  std::vector<std::unique_ptr<AssemblyAIMessage>> delivered;
  {
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (!_isCurrent(hdl)) return;
    DroverPacket::Ptr firstResult;
    if (_isFirstResult) firstResult = DroverPacket::create("TIMESTAMP")->timestamp("first_asr_result");
    const std::string& payload = msg->get_payload();
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(payload.data(), payload.data() + payload.size(), &root, &errors)) {
      _inputLog.printToLog("%s: Unable to parse message!\n", AAI_OBF.c_str());
      return;
    }
    auto message = std::make_unique<AssemblyAIMessage>(root, _wordTimeBaseLocked(), true);
    const ptime now = _now();
    if (!message->errorText.empty()) {
      // The service's own words: bounded and quoted, secrets masked.
      _logRefusal("error " + std::to_string(message->errorCode), message->errorText);
      return;
    }
    _policy.replyReceived(now);
    if (message->messageType == "Begin") {
      _policy.sessionStarted(now);
      DroverPacket::create()->sessionID(message->session_id)->send();
      return;
    }
    if (message->messageType == "Termination") {
      VoroAPI::log->printToLog("%s: the service ended the session\n", AAI_OBF.c_str());
      if (_heldTurnEnd) delivered.push_back(std::move(_heldTurnEnd));
    } else if (message->messageType == "Turn") {
      _takeTurnLocked(std::move(message), delivered);
    }
    if (delivered.empty()) return;
    if (firstResult) firstResult->send();
    _isFirstResult = false;
    _policy.resultsDelivered(now);
  }
  _deliver(std::move(delivered));
}

void AssemblyAIWebSocket::_takeTurnLocked(std::unique_ptr<AssemblyAIMessage> turn,
                                          std::vector<std::unique_ptr<AssemblyAIMessage>>& delivered) {
  // A turn's unformatted end waits for its formatted one; a later turn ends
  // the wait, and the held words go out as they are.
  if (_heldTurnEnd && turn->turnOrder != _heldTurnEnd->turnOrder) {
    _nLastEndedTurn = std::max(_nLastEndedTurn, _heldTurnEnd->turnOrder);
    if (_heldTurnEnd->aResultWords.hasWords()) delivered.push_back(std::move(_heldTurnEnd));
    _heldTurnEnd.reset();
  }
  // Each turn's words once: nothing more of a turn that has ended.
  if (turn->turnOrder >= 0 && turn->turnOrder <= _nLastEndedTurn) return;
  if (turn->endOfTurn && !turn->turnIsFormatted) {
    _heldTurnEnd = std::move(turn);
    return;
  }
  if (turn->endOfTurn) {
    _heldTurnEnd.reset();
    _nLastEndedTurn = std::max(_nLastEndedTurn, turn->turnOrder);
  }
  if (turn->aResultWords.hasWords()) delivered.push_back(std::move(turn));
}
