#include "AmazonTranscribeWebSocket.h"

#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <ctime>
#include <iostream>

#include "AmazonErrorPolicy.h"
#include "AwsSigV4.h"
#include "DroverPacket.h"
#include "EventStreamMessage.h"
#include "ExitCodes.h"
#include "LogPrint.h"
#include "ProviderCodeWords.h"
#include "TarrowGlobals.h"

namespace {

using boost::posix_time::ptime;

constexpr const char* kLogName = "AMZWS";

// Seconds since the epoch of a UTC reading. Never from local time: in the
// hour a clock goes back a local time names two moments, and a URL dated an
// hour early is refused as expired.
std::time_t toUnixSeconds(const ptime& utc) {
  return static_cast<std::time_t>((utc - ptime(boost::gregorian::date(1970, 1, 1))).total_seconds());
}

// The public streaming endpoint of a region.
std::string regionEndpoint(const std::string& region) { return "transcribestreaming." + region + ".amazonaws.com"; }

EventStreamMessage audioEvent(const void* pcm, size_t bytes) {
  EventStreamMessage m;
  m.setHeader(":content-type", "application/octet-stream", EventStreamMessage::kStringType);
  m.setHeader(":event-type", "AudioEvent", EventStreamMessage::kStringType);
  m.setHeader(":message-type", "event", EventStreamMessage::kStringType);
  m.setPayload(pcm, bytes);
  return m;
}

}  // namespace

AmazonTranscribeWebSocket::AmazonTranscribeWebSocket(boost::asio::io_context& ios, AsrProviderInitParams* params,
                                                     size_t audioChannelIdx)
    : AsrWebSocket(audioChannelIdx), _ios(ios), _resultGapTimer(AsrClock::current().makeTimer(ios)) {
  _sLogName = kLogName;
  _policy.setRules(amazonConnectionRules());
  _defaultAllSettings();
  setProviderSettings(params);
  _userErrorHandler = &AsrProvider::default_error_function;
  _wsStatus = amzws_status_type::AMZWS_IDLE;
  _initEndpoint(ios);
}

AmazonTranscribeWebSocket::~AmazonTranscribeWebSocket() {
  _lifeToken.reset();
  close();
  _detachConnections();
}

void AmazonTranscribeWebSocket::_defaultAllSettings() {
  _sRegion = AwsSigV4::kDefaultRegion;
  _sLanguageCode = "en-US";
  _bProfanityFilter = true;
  _serviceUnavailCount = 0;
  _isFirstResult = true;
  DroverPacket::allowConfidence = true;
  setServiceCredentials(TULO_AMAZON_ACCESS_KEY_ID, TULO_AMAZON_SECRET_ACCESS_KEY, TULO_AMAZON_SESSION_TOKEN);
}

void AmazonTranscribeWebSocket::setProviderSettings(AsrProviderInitParams* pProviderSettings) {
  if (pProviderSettings == nullptr) return;
  _bProfanityFilter = pProviderSettings->bProfanityFilter;
  if (!_bProfanityFilter) VoroAPI::log->printToLog("INFO: opted out of profanity filtering\n");
  auto* record = dynamic_cast<AmazonInitParams*>(pProviderSettings);
  if (record == nullptr) return;
  if (!record->region.empty()) _sRegion = record->region;
  if (!record->vocabulary.empty()) {
    _sOriginalVocabulary = record->vocabulary;
    _sVocabulary = record->vocabulary;
    VoroAPI::log->printToLog("Using custom vocabulary ID %s\n", _sVocabulary.c_str());
  } else {
    VoroAPI::log->printToLog("no custom vocabulary provided\n");
  }
  if (!record->languagecode.empty()) _sLanguageCode = record->languagecode;
  _sEndpointHost = record->endpointHost;
  _nPort = record->port;
}

void AmazonTranscribeWebSocket::setServiceCredentials(std::string sID, std::string sSecret, std::string sToken) {
  _sAccessKeyID = std::move(sID);
  _sSecretKey = std::move(sSecret);
  _sSessionToken = std::move(sToken);
  // The access key id, secret and session token never reach the log.
  _setSecretsToMask({_sAccessKeyID, _sSecretKey, _sSessionToken});
}

std::string AmazonTranscribeWebSocket::_getAwsSignatureKey(const std::string& date_stamp,
                                                           const std::string& region_name,
                                                           const std::string& service_name) const {
  return AwsSigV4::getSignatureKey(_sSecretKey, date_stamp, region_name, service_name);
}

std::string AmazonTranscribeWebSocket::getSessionId() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return session_id;
}

std::string AmazonTranscribeWebSocket::getVocabulary() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  return _sVocabulary;
}

bool AmazonTranscribeWebSocket::isActive() { return _wsStatus.load() == amzws_status_type::AMZWS_CONNECTED; }

bool AmazonTranscribeWebSocket::isReady() { return _wsStatus.load() == amzws_status_type::AMZWS_CONNECTED; }

void AmazonTranscribeWebSocket::_sendConnectingPacket() {
  auto packet = DroverPacket::create()->asrStatus("Connecting...");
  if (!_sOriginalVocabulary.empty()) packet->modelID(_sOriginalVocabulary);
  if (!_sVocabulary.empty()) {
    packet->usingModel("Using Topic Model");
  } else if (_sOriginalVocabulary.empty()) {
    packet->usingModel("Not Using Topic Model");
  }
  packet->send();
}

int AmazonTranscribeWebSocket::startNewConnection() {
  if (_wsStatus.load() != amzws_status_type::AMZWS_IDLE) {
    VoroAPI::log->printToLog("AMZWS: warning request to start a new connection from non-idle state\n");
    _closeCurrent();
  }
  _resetAudioClock();
  _wsStatus = amzws_status_type::AMZWS_CONNECTING;
  _policy.attemptStarted(_now());

  AwsSigV4::StreamingUrlRequest request;
  request.sRegion = _sRegion;
  request.sHost = _sEndpointHost.empty() ? regionEndpoint(_sRegion) : _sEndpointHost;
  request.nPort = _nPort;
  request.sLanguageCode = _sLanguageCode;
  request.sVocabulary = _sVocabulary;
  const AwsSigV4::PresignedUrl signedUrl = AwsSigV4::presignStreamingUrl(
      {_sAccessKeyID, _sSecretKey, _sSessionToken}, request, toUnixSeconds(AsrClock::current().universalNow()));
  _sendConnectingPacket();
  // A pre-signed URL is a bearer credential: the WebSocket client is the
  // only one to see it (it takes the https scheme for wss).
  if (_openConnection(signedUrl.url) != 0) {
    VoroAPI::log->printToLog("AMZWS: connection inititalization error: %s\n", "no connection could be made");
    _wsStatus = amzws_status_type::AMZWS_IDLE;
    setAsrStatus("Init Failed");
    return -1;
  }
  _keepConnection(_hdl);
  VoroAPI::log->printToLog("AMZWS: connection initialized\n");
  return 0;
}

void AmazonTranscribeWebSocket::sendAudio(const void* pcm, size_t bytes) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  const ptime now = _now();
  switch (decideAmzAudioAction(_wsStatus.load(), _policy, now)) {
    case AmzAudioAction::kSend: {
      if (_getLastAudioSent().is_special()) {
        // The first chunk of a connection starts its time base.
        _startAudioClock();
        _ptLastResult = ptime();
        _resetResultGapTimer();
      } else {
        _advanceAudioClock(bytes);
      }
      _setLastAudioSent(now);
      const std::string frame = audioEvent(pcm, bytes).encode();
      websocketpp::lib::error_code ec;
      _endpoint.send(_hdl, frame.data(), frame.size(), websocketpp::frame::opcode::binary, ec);
      if (ec) {
        _writeError(ec);
        _policy.holdOff(now);
      } else {
        _policy.audioSent(now);
      }
      return;
    }
    case AmzAudioAction::kConnect:
      (void)startNewConnection();  // a failure is retried by a later chunk
      return;
    case AmzAudioAction::kRestartStuck:
      VoroAPI::log->printToLog("Manually restarting AMZWS connection, seems to be stuck\n");
      _closeCurrent();
      (void)startNewConnection();
      return;
    case AmzAudioAction::kDrop:
      return;
  }
}

void AmazonTranscribeWebSocket::close() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (_wsStatus.load() == amzws_status_type::AMZWS_CONNECTED) (void)_sendEndOfStreamLocked();
  _closeCurrent();
}

void AmazonTranscribeWebSocket::endStream() {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (_wsStatus.load() == amzws_status_type::AMZWS_CONNECTED && _sendEndOfStreamLocked()) {
    _cancelResultGapTimer();
    VoroAPI::log->printToLog("AMZWS: sent the end of the audio; waiting for the service to close the stream\n");
    return;
  }
  _closeCurrent();
}

bool AmazonTranscribeWebSocket::streamEnded() {
  return _wsStatus.load() != amzws_status_type::AMZWS_CONNECTED;
}

bool AmazonTranscribeWebSocket::_sendEndOfStreamLocked() {
  const std::string frame = audioEvent("", 0).encode();
  websocketpp::lib::error_code ec;
  _endpoint.send(_hdl, frame.data(), frame.size(), websocketpp::frame::opcode::binary, ec);
  if (!ec) return true;
  VoroAPI::log->printToLog("AMZWS: end of stream not sent: %s\n", ec.message().c_str());
  return false;
}

void AmazonTranscribeWebSocket::closeAll() { close(); }

void AmazonTranscribeWebSocket::_closeCurrent() {
  (void)_closeCurrentConnection();
  setAsrStatus("Closed");
}

void AmazonTranscribeWebSocket::_writeError(const websocketpp::lib::error_code& ec) {
  VoroAPI::log->printToLog("AMZWS: write error: %s\n", ec.message().c_str());
  _closeCurrent();
  _wsStatus = amzws_status_type::AMZWS_IDLE;
  _policy.connectionEnded(_now());
  _cancelResultGapTimer();
  setAsrStatus("Data Send Failed");
}

bool AmazonTranscribeWebSocket::_checkHdlIdentity(connection_hdl hdl) {
  websocketpp::lib::error_code ec;
  const WebSockClient::connection_ptr mine = _endpoint.get_con_from_hdl(_hdl, ec);
  if (ec || !mine) return false;
  const WebSockClient::connection_ptr theirs = _endpoint.get_con_from_hdl(hdl, ec);
  if (ec || !theirs) return false;
  return mine == theirs;
}

void AmazonTranscribeWebSocket::on_open(connection_hdl hdl) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (!_checkHdlIdentity(hdl)) {
    _closeGivenUp(hdl);
    return;
  }
  DroverPacket::create()->asrStatus("Connected")->timestamp("connected_asr_engine")->send();
  VoroAPI::log->printToLog("AMZWS: on_open\n");
  _wsStatus = amzws_status_type::AMZWS_CONNECTED;
  _policy.sessionStarted(_now());
  websocketpp::lib::error_code ec;
  const WebSockClient::connection_ptr con = _endpoint.get_con_from_hdl(hdl, ec);
  session_id = ec || !con ? std::string() : _requestId(*con);
  VoroAPI::log->printToLog("AMZWS: session id '%s'\n", session_id.c_str());
  DroverPacket::create()->sessionID(session_id)->send();
}

void AmazonTranscribeWebSocket::on_fail(connection_hdl hdl) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (!_checkHdlIdentity(hdl)) return;
  _wsStatus = amzws_status_type::AMZWS_IDLE;
  _policy.connectionEnded(_now());
  const HandshakeAnswer answer = _logFailedAttempt(hdl);
  websocketpp::lib::error_code ec;
  const WebSockClient::connection_ptr con = _endpoint.get_con_from_hdl(hdl, ec);
  if (con && answer.status != 0) {
    // The request id lets the service's support find a refused handshake;
    // the error type says why (an invalid signature, an unknown key).
    VoroAPI::log->printToLog("AMZWS: handshake answered %d, request id '%s', error type '%s'\n", answer.status,
                             _requestId(*con).c_str(), con->get_response_header(kErrorTypeHeader).substr(0, 80).c_str());
  }
  setAsrStatus("Failed");
  if (!_countRefusal(answer)) return;
  asr_error_code code = answer.refusalError();
  _userErrorHandler(code, _audioChannelIdx);
}

std::string AmazonTranscribeWebSocket::_credentialsRefusedText(const std::string& sWhat) const {
  (void)sWhat;
  return "Authentication refused: check the " + AMZ_OBF + " access key, secret and session token";
}

std::string AmazonTranscribeWebSocket::_requestId(WebSockClient::connection_type& con) {
  return con.get_response_header(kRequestIdHeader).substr(0, 128);
}

void AmazonTranscribeWebSocket::on_close(connection_hdl hdl) {
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (!_checkHdlIdentity(hdl)) return;
  _wsStatus = amzws_status_type::AMZWS_IDLE;
  _policy.connectionEnded(_now());
  _cancelResultGapTimer();
  websocketpp::lib::error_code ec;
  const WebSockClient::connection_ptr con = _endpoint.get_con_from_hdl(hdl, ec);
  if (con) {
    const auto code = con->get_remote_close_code();
    const std::string text = _closeText(code, con->get_remote_close_reason());
    VoroAPI::log->printToLog("AMZWS: %s\n", text.c_str());
  }
  setAsrStatus("Closed");
}

void AmazonTranscribeWebSocket::on_message(connection_hdl hdl, message_ptr msg) {
  DroverPacket::Ptr firstResultPacket;
  if (_isFirstResult) firstResultPacket = DroverPacket::create("TIMESTAMP")->timestamp("first_asr_result");
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (!_checkHdlIdentity(hdl)) {
    std::cout << "AMZWS: non-active connect handle on-message\n";
    return;
  }
  AmazonTranscribeMessage message(msg, _getAudioStart(), getAudioClock(), _bProfanityFilter);
  if (!_shouldUseWords(hdl, message)) return;
  if (_isFirstResult) {
    if (firstResultPacket) firstResultPacket->send();
    _isFirstResult = false;
  }
  _resetResultGapTimer();
  handleResultTime(message);
  _processMessageHandler(message);
  _ptLastResult = getAudioClock();
  _aPrevMsg = message;
}

bool AmazonTranscribeWebSocket::_shouldUseWords(connection_hdl hdl, AmazonTranscribeMessage& message) {
  if (message.hasError) {
    const bool suggest = _handleAmzError(hdl, message.errorMessage);
    _closeCurrent();
    _wsStatus = amzws_status_type::AMZWS_IDLE;
    // However the stream ended, the next attempt waits unless it was healthy.
    _policy.connectionEnded(_now());
    _cancelResultGapTimer();
    if (suggest) {
      VoroAPI::log->printToLog("Suggesting program shutdown based on this error message site from AMZWS\n");
      setAsrStatus(message.errorMessage);
      asr_error_code code = ERROR_GENERAL;
      _userErrorHandler(code, _audioChannelIdx);
    }
    return false;
  }
  _serviceUnavailCount = 0;
  _ptFirstUnavailable = ptime();
  return message.aResultWords.hasWords();
}

uint64_t AmazonTranscribeWebSocket::_runTimeSeconds() const {
  const ptime start = _getAudioStart();
  const ptime clock = getAudioClock();
  if (start.is_special() || clock.is_special() || clock < start) return 0;
  return static_cast<uint64_t>((clock - start).total_seconds());
}

bool AmazonTranscribeWebSocket::_handleAmzError(connection_hdl hdl, const std::string& errorText) {
  (void)hdl;
  const ptime now = _now();
  const uint64_t unavailableFor =
      _ptFirstUnavailable.is_special() ? 0 : static_cast<uint64_t>((now - _ptFirstUnavailable).total_seconds());
  const AmzErrorDecision d =
      decideAmzError({errorText, _runTimeSeconds(), _sVocabulary, _serviceUnavailCount, unavailableFor});
  // A service's text, once per error: the limiter bounds a storm of them.
  for (const std::string& line : d.logLines) _inputLog.printToLog("%s", line.c_str());
  if (d.serviceUnavailCount > _serviceUnavailCount && _ptFirstUnavailable.is_special()) _ptFirstUnavailable = now;
  _serviceUnavailCount = d.serviceUnavailCount;
  if (d.dropVocabulary) _sVocabulary.clear();
  if (d.exitCode != 0) ExitCodes::update_exit_code(static_cast<program_exit_code>(d.exitCode));
  if (!d.asrStatus.empty()) setAsrStatus(d.asrStatus);
  d.packet->send();
  return d.suggestShutdown;
}

void AmazonTranscribeWebSocket::_resetResultGapTimer() {
  const uint64_t generation = ++_nGapTimerGeneration;
  std::weak_ptr<int> alive = _lifeToken;
  // Timers are armed on the I/O thread; sendAudio runs on the audio thread.
  boost::asio::post(_ios, [this, alive, generation] {
    if (alive.expired()) return;
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    if (generation != _nGapTimerGeneration) return;
    _resultGapTimer->expiresFromNow(kAmzResultGapPeriod);
    _resultGapTimer->asyncWait([this, alive, generation](const boost::system::error_code& ec) {
      if (alive.expired()) return;
      _handleResultGapTimer(ec, generation);
    });
  });
}

void AmazonTranscribeWebSocket::_cancelResultGapTimer() {
  ++_nGapTimerGeneration;
  std::weak_ptr<int> alive = _lifeToken;
  boost::asio::post(_ios, [this, alive] {
    if (alive.expired()) return;
    std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
    _resultGapTimer->cancel();
  });
}

void AmazonTranscribeWebSocket::_handleResultGapTimer(const boost::system::error_code& ec, uint64_t generation) {
  if (ec == boost::asio::error::operation_aborted) return;
  std::lock_guard<std::mutex> lock(_webSockAccessSemaphore);
  if (generation != _nGapTimerGeneration) return;
  VoroAPI::log->printToLog("AMZWS: result gap timer expired!\n");
  const AmzGapDecision d = decideAmzResultGap(_ptLastResult, _aPrevMsg.isFinal, getAudioClock());
  if (d.redeliverLastPartial) {
    VoroAPI::log->printToLog("Reprocessing last partial message\n");
    _processMessageHandler(_aPrevMsg);
  }
  if (d.refreshConnection) {
    VoroAPI::log->printToLog("ERROR: %ld seconds of audio elapsed since last result, forcing a web socket refresh\n",
                             d.secondsSinceResult);
    _closeCurrent();
    _wsStatus = amzws_status_type::AMZWS_IDLE;
  } else {
    _resetResultGapTimer();
  }
}
