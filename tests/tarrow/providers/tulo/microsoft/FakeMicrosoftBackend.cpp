#include "FakeMicrosoftBackend.h"

#include <utility>

#include "FakeWsServer.h"

namespace ms_test {

namespace {

FakeEvent Result(FakeEvent::Kind kind, MsResultReason reason, const std::string& json, const std::string& text) {
  FakeEvent e;
  e.kind = kind;
  e.result.reason = reason;
  e.result.text = text;
  e.result.jsonResult = json;
  return e;
}

FakeEvent Canceled(MsCancellationReason reason) {
  FakeEvent e;
  e.kind = FakeEvent::Kind::kCanceled;
  e.cancellation.reason = reason;
  return e;
}

FakeEvent Session(FakeEvent::Kind kind, const std::string& id) {
  FakeEvent e;
  e.kind = kind;
  e.sessionId = id;
  return e;
}

}  // namespace

FakeEvent Recognizing(const std::string& json, const std::string& text) {
  return Result(FakeEvent::Kind::kRecognizing, MsResultReason::RecognizingSpeech, json, text);
}

FakeEvent Recognized(const std::string& json, const std::string& text) {
  return Result(FakeEvent::Kind::kRecognized, MsResultReason::RecognizedSpeech, json, text);
}

FakeEvent NoMatch() { return Result(FakeEvent::Kind::kRecognized, MsResultReason::NoMatch, "", ""); }

FakeEvent CanceledWithError(int errorCode, const std::string& details) {
  FakeEvent e = Canceled(MsCancellationReason::Error);
  e.cancellation.errorCode = errorCode;
  e.cancellation.errorDetails = details;
  return e;
}

FakeEvent CanceledAtEndOfStream() { return Canceled(MsCancellationReason::EndOfStream); }

FakeEvent SessionStarted(const std::string& id) { return Session(FakeEvent::Kind::kSessionStarted, id); }

FakeEvent SessionStopped(const std::string& id) { return Session(FakeEvent::Kind::kSessionStopped, id); }

std::vector<std::string> FakeBackendState::callsCopy() const {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

size_t FakeBackendState::count(const std::string& callPrefix) const {
  std::lock_guard<std::mutex> lock(mutex);
  size_t n = 0;
  for (const auto& c : calls) n += c.compare(0, callPrefix.size(), callPrefix) == 0 ? 1 : 0;
  return n;
}

int FakeBackendState::starts() const {
  std::lock_guard<std::mutex> lock(mutex);
  return nStarts;
}

int FakeBackendState::stops() const {
  std::lock_guard<std::mutex> lock(mutex);
  return nStops;
}

size_t FakeBackendState::bytesWritten() const {
  std::lock_guard<std::mutex> lock(mutex);
  return nBytesWritten;
}

size_t FakeBackendState::fired() const {
  std::lock_guard<std::mutex> lock(mutex);
  return nFired;
}

void FakeBackendState::setOnStart(std::vector<FakeEvent> events) {
  std::lock_guard<std::mutex> lock(mutex);
  onStart = std::move(events);
}

bool FakeBackendState::waitFired(size_t n) const {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, asr_test::kEventLimit,
                          [&] { return nFired >= n; });
}

FakeMicrosoftBackend::FakeMicrosoftBackend(std::shared_ptr<FakeBackendState> state)
    : _state(std::move(state)), _thread([this] { run(); }) {}

FakeMicrosoftBackend::~FakeMicrosoftBackend() {
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    _bStopping = true;
  }
  _queueChanged.notify_all();
  _thread.join();
}

void FakeMicrosoftBackend::record(const std::string& call) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->calls.push_back(call);
}

void FakeMicrosoftBackend::configFromEndpoint(const std::string& endpoint, const std::string& subscriptionKey) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->calls.push_back("configFromEndpoint");
  _state->endpoint = endpoint;
  _state->subscriptionKey = subscriptionKey;
}

void FakeMicrosoftBackend::requestWordLevelTimestamps() { record("requestWordLevelTimestamps"); }

void FakeMicrosoftBackend::setStablePartialResultThreshold(const std::string& value) {
  record("setStablePartialResultThreshold " + value);
}

void FakeMicrosoftBackend::setProfanity(MsProfanityOption option) {
  record(std::string("setProfanity ") +
         (option == MsProfanityOption::Removed ? "Removed" : option == MsProfanityOption::Raw ? "Raw" : "Masked"));
}

void FakeMicrosoftBackend::createPushStream(uint32_t samplesPerSecond, uint8_t bitsPerSample, uint8_t channels) {
  record("createPushStream " + std::to_string(samplesPerSecond) + " " + std::to_string(bitsPerSample) + " " +
         std::to_string(channels));
}

void FakeMicrosoftBackend::createRecognizer(const std::string& language) { record("createRecognizer " + language); }

void FakeMicrosoftBackend::createPhraseList() { record("createPhraseList"); }

void FakeMicrosoftBackend::addPhrase(const std::string& phrase) {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->calls.push_back("addPhrase " + phrase);
  _state->phrases.push_back(phrase);
}

void FakeMicrosoftBackend::connectHandlers(MsEventHandlers handlers) {
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    _handlers = std::move(handlers);
  }
  record("connectHandlers");
}

void FakeMicrosoftBackend::startContinuousRecognition() {
  std::vector<FakeEvent> onStart;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->calls.push_back("startContinuousRecognition");
    ++_state->nStarts;
    _state->bRecognising = true;
    onStart = _state->onStart;
  }
  fire(std::move(onStart));
}

void FakeMicrosoftBackend::stopContinuousRecognition() {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->calls.push_back("stopContinuousRecognition");
  ++_state->nStops;
  _state->bRecognising = false;
}

void FakeMicrosoftBackend::writeAudio(const uint8_t* data, size_t length) {
  (void)data;
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->nBytesWritten += length;
}

void FakeMicrosoftBackend::closeAudio() {
  std::lock_guard<std::mutex> lock(_state->mutex);
  _state->calls.push_back("closeAudio");
}

void FakeMicrosoftBackend::fire(std::vector<FakeEvent> events) {
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    for (auto& e : events) _queue.push_back(std::move(e));
  }
  _queueChanged.notify_all();
}

void FakeMicrosoftBackend::run() {
  std::unique_lock<std::mutex> lock(_queueMutex);
  for (;;) {
    _queueChanged.wait(lock, [&] { return _bStopping || !_queue.empty(); });
    if (_bStopping) return;
    FakeEvent event = std::move(_queue.front());
    _queue.pop_front();
    const MsEventHandlers handlers = _handlers;
    lock.unlock();
    switch (event.kind) {
      case FakeEvent::Kind::kRecognizing:
        if (handlers.recognizing) handlers.recognizing(event.result);
        break;
      case FakeEvent::Kind::kRecognized:
        if (handlers.recognized) handlers.recognized(event.result);
        break;
      case FakeEvent::Kind::kCanceled:
        if (handlers.canceled) handlers.canceled(event.cancellation);
        break;
      case FakeEvent::Kind::kSessionStarted:
        if (handlers.sessionStarted) handlers.sessionStarted(event.sessionId);
        break;
      case FakeEvent::Kind::kSessionStopped:
        if (handlers.sessionStopped) handlers.sessionStopped(event.sessionId);
        break;
    }
    {
      std::lock_guard<std::mutex> stateLock(_state->mutex);
      ++_state->nFired;
    }
    _state->changed.notify_all();
    lock.lock();
  }
}

FakeBackendMaker::FakeBackendMaker() {
  setMicrosoftSpeechBackendMaker([this] {
    auto backend = std::make_unique<FakeMicrosoftBackend>(_state);
    _pLast = backend.get();
    return backend;
  });
}

FakeBackendMaker::~FakeBackendMaker() { setMicrosoftSpeechBackendMaker(nullptr); }

}  // namespace ms_test
