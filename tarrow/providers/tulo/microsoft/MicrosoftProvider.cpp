#include "MicrosoftProvider.h"

#include <json/reader.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "DroverPacket.h"
#include "LogPrint.h"
#include "TarrowGlobals.h"

namespace {

constexpr const char* kRecognitionPath = "/speech/recognition/conversation/cognitiveservices/v1";
// The query of the endpoint: the SDK adds its own parameters after it.
constexpr const char* kInterimTemplate =
    "?speechcontext-phraseDetection.enrichment.interimTemplate=ConversationIntermediateWithPunctuation";

void SendAsrStatus(const std::string& status) { DroverPacket::create()->asrStatus(status)->send(); }

bool ParseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

}  // namespace

std::string MicrosoftProvider::endpointUrl(const std::string& host) {
  return std::string("wss://") + host + kRecognitionPath + kInterimTemplate;
}

MicrosoftProvider::MicrosoftProvider(boost::asio::io_context& ios, MicrosoftInitParams* params,
                                     size_t audioChannelIdx, std::unique_ptr<MicrosoftSpeechBackend> backend)
    : AsrProvider(audioChannelIdx),
      _bProfanityFilter(params->bProfanityFilter),
      _languagecode(params->languagecode),
      _ios(ios),
      _wordsUntilStable(params->wordsUntilStable),
      _backend(std::move(backend)) {
  _defaultAllSettings();
  if (params->speechHost.empty()) VoroAPI::log->printToLog("MS: WARNING: no speech service host is set\n");
  _backend->configFromEndpoint(endpointUrl(params->speechHost), TULO_MICROSOFT_SUBSCRIPTION_KEY);
  _backend->requestWordLevelTimestamps();
  _backend->setStablePartialResultThreshold("3");
  if (_bProfanityFilter) {
    VoroAPI::log->printToLog("MS: INFO: Removing profanity completely!\n");
    _backend->setProfanity(MsProfanityOption::Removed);
  } else {
    VoroAPI::log->printToLog("MS: INFO: Displaying raw profanity!\n");
    _backend->setProfanity(MsProfanityOption::Raw);
  }
  DroverPacket::create()->usingModel(params->using_model ? "Using Topic Model" : "Not Using Topic Model")->send();
  if (!params->additional_vocab.empty()) {
    VoroAPI::log->printToLog("INFO: Using additional vocabulary\n");
    _additional_vocab = params->additional_vocab;
  }
  _makeRecognizer();
  _msStatus = MS_IDLE;
}

void MicrosoftProvider::_makeRecognizer() {
  _backend->createPushStream(16000, 16, 1);
  _backend->createRecognizer(_languagecode);
  _addVocabulary();
  _bHandlersConnected = false;
}

MicrosoftProvider::~MicrosoftProvider() {
  // The backend's threads call into this object: they end first.
  _backend.reset();
}

void MicrosoftProvider::_addVocabulary() {
  Json::Value vocabulary;
  if (!ParseJson(_additional_vocab, vocabulary)) return;
  _backend->createPhraseList();
  for (const Json::Value& entry : vocabulary) {
    if (!entry.isObject()) {
      VoroAPI::log->printToLog("MS: an additional vocabulary entry is not an object; skipped\n");
      continue;
    }
    const Json::Value& content = entry["content"];
    const std::string phrase = content.isString() ? content.asString() : std::string();
    if (phrase.empty()) continue;
    std::printf("MS add phrase: %s\n", phrase.c_str());
    _backend->addPhrase(phrase);
  }
}

void MicrosoftProvider::sendAudio(const void* payload, size_t len) {
  if (_bClosed.load()) return;
  const ptime now = _now();
  _backend->writeAudio(static_cast<const uint8_t*>(payload), len);
  _deliverQueuedResults();
  _reportAuthFailure();
  switch (_msStatus.load()) {
    case MS_IDLE:
      if (_mayStart(now)) (void)startNewConnection();
      break;
    case MS_CONNECTING:
      break;
    case MS_CONNECTED: {
      if (_getLastAudioSent().is_not_a_date_time()) {
        _setLastAudioSent(_startAudioClock());
      } else {
        _setLastAudioSent(_advanceAudioClock(len));
      }
      _ptErrorTime = ptime();
      std::lock_guard<std::mutex> lock(_sharedEventQueueLock);
      _policy.audioSent(now);
      break;
    }
  }
}

void MicrosoftProvider::_deliverQueuedResults() {
  // Handlers that finish parsing meanwhile wait for the lock.
  std::lock_guard<std::mutex> lock(_sharedEventQueueLock);
  while (!_sharedEventQueue.empty()) {
    MicrosoftMessage message = _sharedEventQueue.front();
    _sharedEventQueue.pop_front();
    _processMessageHandler(message);
  }
}

void MicrosoftProvider::_reportAuthFailure() {
  {
    std::lock_guard<std::mutex> lock(_sharedEventQueueLock);
    if (!_bAuthFailurePending) return;
    _bAuthFailurePending = false;
  }
  SendAsrStatus("Failed");
  asr_error_code code = _pendingError;
  _userErrorHandler(code, _audioChannelIdx);
}

bool MicrosoftProvider::_mayStart(ptime now) {
  std::lock_guard<std::mutex> lock(_sharedEventQueueLock);
  return _policy.mayAttempt(now);
}

void MicrosoftProvider::_spaceNextStart(SessionEnd end) {
  if (end != SessionEnd::kEnded && _policy.jobRefused()) {
    _bAuthFailurePending = true;
    const bool bKey = end == SessionEnd::kKeyRefused;
    _pendingError = bKey ? ERROR_NO_AUTHENTICATE : ERROR_INVALID_PARAMS;
    VoroAPI::log->printToLog(bKey ? "MS: the subscription key was refused %d times in a row; recognition ends: "
                                    "check the subscription key and region\n"
                                  : "MS: the request was refused %d times in a row; recognition ends: check the "
                                    "language, the vocabulary and the speech host settings\n",
                             _policy.refusalsInARow());
    return;
  }
  // Every chunk would otherwise start a new attempt.
  const ptime now = _now();
  _policy.connectionEnded(now);
  const ptime notBefore = _policy.notBefore();
  const long waitMillis = notBefore.is_special() || notBefore < now ? 0 : (notBefore - now).total_milliseconds();
  VoroAPI::log->printToLog("MS: next start in %ld ms\n", waitMillis);
}

int MicrosoftProvider::startNewConnection() {
  VoroAPI::log->printToLog("MS: starting new connection.\n");
  if (_msStatus.load() != MS_IDLE) {
    VoroAPI::log->printToLog("MS: warning request to start a new connection from non-idle state.\n");
    _stopRecognizing();
  }
  if (_bRecognizerSpent.exchange(false)) {
    VoroAPI::log->printToLog("MS: a new recognizer on a new audio stream\n");
    _makeRecognizer();
  }
  _resetAudioClock();
  {
    std::lock_guard<std::mutex> lock(_sharedEventQueueLock);
    _policy.attemptStarted(_now());
  }
  _msStatus = MS_CONNECTING;
  SendAsrStatus("Connecting...");
  startRecognizing();
  return 0;
}

void MicrosoftProvider::startRecognizing() {
  std::printf("Start recognizing\n");
  {
    std::lock_guard<std::mutex> lock(_sharedEventQueueLock);
    _ptPhraseStart = _now();
  }
  _connectHandlers();
  VoroAPI::log->printToLog("MS: connection initialized\n");
  _backend->startContinuousRecognition();
  // A session that ended while the start was under way stays ended.
  ms_status_type expected = MS_CONNECTING;
  _msStatus.compare_exchange_strong(expected, MS_CONNECTED);
  if (_bClosed.load()) _stopRecognizing();
}

void MicrosoftProvider::_connectHandlers() {
  if (_bHandlersConnected) return;
  _bHandlersConnected = true;
  MsEventHandlers handlers;
  handlers.recognizing = [this](const MsRecognitionResult& r) { _onRecognizing(r); };
  handlers.recognized = [this](const MsRecognitionResult& r) { _onRecognized(r); };
  handlers.canceled = [this](const MsCancellation& c) { _onCanceled(c); };
  handlers.sessionStarted = [this](const std::string& id) { _onSessionStarted(id); };
  handlers.sessionStopped = [this](const std::string& id) { _onSessionStopped(id); };
  _backend->connectHandlers(std::move(handlers));
}

void MicrosoftProvider::_stopRecognizing() {
  _msStatus = MS_IDLE;
  _backend->stopContinuousRecognition();
}

void MicrosoftProvider::close() {
  _bClosed = true;
  SendAsrStatus("Closed");
  if (_bAudioEnded.load()) {
    // The SDK answers a stop only once the service has ended the turn,
    // which one that did not answer the end of the audio never does: the
    // engine must not wait for it.
    _msStatus = MS_IDLE;
  } else {
    _stopRecognizing();
  }
  VoroAPI::log->printToLog("MS: close setting _msStatus = MS_IDLE;\n");
}

void MicrosoftProvider::endStream() {
  _bClosed = true;
  if (_msStatus.load() == MS_IDLE) {
    close();
    return;
  }
  VoroAPI::log->printToLog("MS: closing the audio stream; waiting for the last phrases\n");
  _bAudioEnded = true;
  _backend->closeAudio();
}

bool MicrosoftProvider::streamEnded() {
  _deliverQueuedResults();
  return _msStatus.load() == MS_IDLE;
}

bool MicrosoftProvider::_queueResult(const MsRecognitionResult& result, bool isFinal) {
  Json::Value json;
  if (!ParseJson(result.jsonResult, json)) return false;
  std::lock_guard<std::mutex> lock(_sharedEventQueueLock);
  MicrosoftMessage message(json, isFinal, _wordsUntilStable, _ptPhraseStart, _bProfanityFilter, _languagecode);
  if (message.getResultSize() > 0) _sharedEventQueue.push_back(std::move(message));
  _policy.replyReceived(_now());
  return true;
}

void MicrosoftProvider::_onRecognizing(const MsRecognitionResult& result) {
  std::printf("RECOGNIZING:%s\n", result.text.c_str());
  if (!_queueResult(result, false)) VoroAPI::log->printToLog("MS: Unable to parse recognizing response!\n");
}

void MicrosoftProvider::_onRecognized(const MsRecognitionResult& result) {
  if (result.reason == MsResultReason::RecognizedSpeech) {
    std::printf("RECOGNIZED: Text=%s\n  Offset=%llu\n  Duration=%llu\n", result.text.c_str(),
                static_cast<unsigned long long>(result.offset), static_cast<unsigned long long>(result.duration));
    if (!_queueResult(result, true)) VoroAPI::log->printToLog("MS: Unable to parse recognized response!\n");
    // The next phrase's words are placed from the arrival of this one.
    std::lock_guard<std::mutex> lock(_sharedEventQueueLock);
    _ptPhraseStart = _now();
  } else if (result.reason == MsResultReason::NoMatch) {
    std::printf("NOMATCH: Speech could not be recognized.\n");
    VoroAPI::log->printToLog("MS: NOMATCH: Speech could not be recognized (is audio suspended?)\n");
  }
}

void MicrosoftProvider::_onCanceled(const MsCancellation& cancellation) {
  VoroAPI::log->printToLog("MS: Session Canceled event\n");
  switch (cancellation.reason) {
    case MsCancellationReason::Error:
      std::printf("CANCELED: ErrorCode=%d\nCANCELED: ErrorDetails=%s\n", cancellation.errorCode,
                  cancellation.errorDetails.c_str());
      VoroAPI::log->printToLog_str("MS: canceled for ErrorCode=" + std::to_string(cancellation.errorCode) +
                                   " ErrorDetails=" + cancellation.errorDetails + "\n");
      break;
    case MsCancellationReason::EndOfStream:
      std::printf("CANCELED: Reach the end of the file.\n");
      VoroAPI::log->printToLog("MS: canceled reached EOF\n");
      break;
    case MsCancellationReason::Other:
      std::printf("unknown reason ?!\n");
      VoroAPI::log->printToLog("MS: canceled for unknown reason\n");
      break;
  }
  SessionEnd end = SessionEnd::kEnded;
  if (cancellation.reason == MsCancellationReason::Error) {
    _bRecognizerSpent = true;
    if (cancellation.errorCode == kMsErrorAuthenticationFailure || cancellation.errorCode == kMsErrorForbidden) {
      end = SessionEnd::kKeyRefused;
    } else if (cancellation.errorCode == kMsErrorBadRequest || _refusesRequest(cancellation)) {
      end = SessionEnd::kRequestRefused;
    }
  }
  _endSession(end);
}

bool MicrosoftProvider::_refusesRequest(const MsCancellation& cancellation) {
  // The SDK reports a handshake the service answered with 400 or 404 as a
  // connection failure whose details end with the status.
  if (cancellation.errorCode != kMsErrorConnectionFailure) return false;
  for (const char* status : {"response: 400", "response: 404"}) {
    const size_t at = cancellation.errorDetails.find(status);
    if (at == std::string::npos) continue;
    const size_t after = at + std::char_traits<char>::length(status);
    if (after == cancellation.errorDetails.size() || !std::isdigit(static_cast<unsigned char>(cancellation.errorDetails[after]))) {
      return true;
    }
  }
  return false;
}

void MicrosoftProvider::_endSession(SessionEnd end) {
  const bool bWasIdle = _msStatus.exchange(MS_IDLE) == MS_IDLE;
  VoroAPI::log->printToLog("MS: _msStatus = MS_IDLE;\n");
  // A cancel followed by the session's stop is one end.
  if (_bClosed.load() || (bWasIdle && end == SessionEnd::kEnded)) return;
  std::lock_guard<std::mutex> lock(_sharedEventQueueLock);
  _spaceNextStart(end);
}

void MicrosoftProvider::_onSessionStarted(const std::string& sessionId) {
  VoroAPI::log->printToLog("MS: Started session %s\n", sessionId.c_str());
  DroverPacket::create()->sessionID(sessionId)->send();
  if (_bClosed.load()) return;
  ms_status_type expected = MS_CONNECTING;
  _msStatus.compare_exchange_strong(expected, MS_CONNECTED);
  {
    std::lock_guard<std::mutex> lock(_sharedEventQueueLock);
    _policy.sessionStarted(_now());
  }
  SendAsrStatus("Connected");
}

void MicrosoftProvider::_onSessionStopped(const std::string& sessionId) {
  (void)sessionId;
  VoroAPI::log->printToLog("MS: Session Stopped event\n");
  _endSession(SessionEnd::kEnded);
}
