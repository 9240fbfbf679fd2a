#include "MicrosoftSdkChild.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "AwsCrypto.h"
#include "LogLimiter.h"
#include "LogPrint.h"
#include "ProviderCodeWords.h"

namespace {

constexpr size_t kReadPiece = 64 * 1024;
// Event text shown in a log line is cut to this.
constexpr size_t kShownBytes = 300;

std::string ToLine(const Json::Value& call) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, call) + "\n";
}

Json::Value Call(const char* name) {
  Json::Value call(Json::objectValue);
  call["call"] = name;
  return call;
}

bool ParseObject(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &out, &errors) && out.isObject();
}

std::string Shown(const std::string& text) {
  return text.size() <= kShownBytes ? text : text.substr(0, kShownBytes) + "...";
}

MsResultReason ResultReasonNamed(const std::string& name) {
  if (name == "RecognizingSpeech") return MsResultReason::RecognizingSpeech;
  if (name == "RecognizedSpeech") return MsResultReason::RecognizedSpeech;
  if (name == "NoMatch") return MsResultReason::NoMatch;
  return MsResultReason::Other;
}

MsCancellationReason CancellationReasonNamed(const std::string& name) {
  if (name == "Error") return MsCancellationReason::Error;
  if (name == "EndOfStream") return MsCancellationReason::EndOfStream;
  return MsCancellationReason::Other;
}

uint64_t Ticks(const Json::Value& v) { return v.isNumeric() && v.asDouble() >= 0 ? v.asUInt64() : 0; }

std::string Text(const Json::Value& object, const char* name) {
  const Json::Value& v = object[name];
  return v.isString() ? v.asString() : std::string();
}

// What the child sends that we cannot use; a broken child could send it on
// every line.
VoroAPI::LogLimiter& ChildLineLimit() {
  static VoroAPI::LogLimiter limit({"MS: ", " more unusable lines from the speech SDK child held back\n"});
  return limit;
}

// How the child ended, once it has, without reaping it: its owner reaps it.
std::string HowChildEnded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  do {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return "not known";
    if (info.si_pid == pid) {
      if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
      return "signal " + std::to_string(info.si_status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return "still running";
}

}  // namespace

ScriptChildSettings MicrosoftSdkChild::defaultSettings() {
  ScriptChildSettings settings;
  settings.interpreterVariable = "MICROSOFT_SPEECH_NODE_INTERPRETER";
  settings.defaultInterpreter = "/usr/bin/node";
  settings.scriptVariable = "MICROSOFT_SPEECH_NODE_SCRIPT";
  // From the program's folder to the package's data folder.
  settings.defaultScript = VORO_SPEECH_SDK_FROM_BIN "/ms_speech_child.js";
  return settings;
}

std::unique_ptr<MicrosoftSdkChild> MicrosoftSdkChild::start(const ScriptChildSettings& settings,
                                                            std::string& error) {
  std::unique_ptr<MicrosoftSdkChild> backend(new MicrosoftSdkChild(settings));
  if (!backend->_spawn(error)) return nullptr;
  return backend;
}

MicrosoftSdkChild::MicrosoftSdkChild(ScriptChildSettings settings) : _settings(std::move(settings)) {}

MicrosoftSdkChild::~MicrosoftSdkChild() {
  _stopReader();
  std::lock_guard<std::mutex> lock(_writeMutex);
  // Closing our end ends the child's input; it closes the SDK and exits.
  _child.reset();
}

bool MicrosoftSdkChild::_spawn(std::string& error) {
  _stopReader();
  std::lock_guard<std::mutex> writeLock(_writeMutex);
  _child.reset();
  const std::vector<std::string> argv = {_settings.interpreter(), _settings.script()};
  auto child = std::make_unique<LongLivedScriptChild>();
  int err = 0;
  switch (child->start(argv, err)) {
    case LongLivedScriptChild::StartResult::kStarted:
      break;
    case LongLivedScriptChild::StartResult::kNoSocketPair:
      error = std::string("no socket pair: ") + std::strerror(err);
      return false;
    case LongLivedScriptChild::StartResult::kNoSpawn:
      error = "'" + argv[0] + "' '" + argv[1] + "' could not be run: " + std::strerror(err);
      return false;
  }
  if (::pipe2(_stopPipe, O_CLOEXEC) != 0) {
    error = std::string("no pipe: ") + std::strerror(errno);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _child = std::move(child);
    _bChildGone = false;
    _bReady = false;
    ++_nChildStarts;
  }
  _reader = std::thread([this, fd = _child->fd(), stopFd = _stopPipe[0]] { _readEvents(fd, stopFd); });
  VoroAPI::log->printToLog("MS: speech SDK child %d started\n", static_cast<int>(_child->pid()));

  std::unique_lock<std::mutex> lock(_mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyLimitMillis);
  _answered.wait_until(lock, deadline, [this] { return _bReady || _bChildGone; });
  if (_bReady) return true;
  error = "'" + argv[0] + "' '" + argv[1] + "' " +
          (_bChildGone ? "ended before it was ready (is the speech SDK installed?)" : "was not ready in time");
  return false;
}

void MicrosoftSdkChild::_stopReader() {
  if (_reader.joinable()) {
    const char byte = 1;
    (void)!::write(_stopPipe[1], &byte, 1);
    _reader.join();
  }
  for (int& fd : _stopPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

pid_t MicrosoftSdkChild::childPid() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _child && !_bChildGone ? _child->pid() : -1;
}

int MicrosoftSdkChild::childStarts() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _nChildStarts;
}

std::string MicrosoftSdkChild::_withoutKey(std::string text) const {
  if (_subscriptionKey.empty()) return text;
  for (size_t at = text.find(_subscriptionKey); at != std::string::npos;
       at = text.find(_subscriptionKey, at + 3)) {
    text.replace(at, _subscriptionKey.size(), "***");
  }
  return text;
}

// --- Calls ---------------------------------------------------------------------

void MicrosoftSdkChild::_configure(const std::string& line) {
  _configLines.push_back(line);
  (void)_send(line);
}

bool MicrosoftSdkChild::_send(const std::string& line) {
  std::lock_guard<std::mutex> lock(_writeMutex);
  if (!_child || !_child->running()) return false;
  size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteLimitMillis);
  while (sent < line.size()) {
    int error = 0;
    const long n = _child->write(line.substr(sent), error);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A line cut short would garble the next one: the rest still goes.
    if (left <= 0 && sent == 0) return false;
    pollfd p{_child->fd(), POLLOUT, 0};
    (void)::poll(&p, 1, left > 0 ? static_cast<int>(left) : 100);
  }
  return true;
}

void MicrosoftSdkChild::configFromEndpoint(const std::string& endpoint, const std::string& subscriptionKey) {
  _subscriptionKey = subscriptionKey;
  Json::Value call = Call("fromEndpoint");
  call["endpoint"] = endpoint;
  call["key"] = subscriptionKey;
  _configure(ToLine(call));
}

void MicrosoftSdkChild::requestWordLevelTimestamps() { _configure(ToLine(Call("requestWordLevelTimestamps"))); }

void MicrosoftSdkChild::setStablePartialResultThreshold(const std::string& value) {
  Json::Value call = Call("setStablePartialResultThreshold");
  call["value"] = value;
  _configure(ToLine(call));
}

void MicrosoftSdkChild::setProfanity(MsProfanityOption option) {
  Json::Value call = Call("setProfanity");
  switch (option) {
    case MsProfanityOption::Masked:
      call["option"] = "Masked";
      break;
    case MsProfanityOption::Removed:
      call["option"] = "Removed";
      break;
    case MsProfanityOption::Raw:
      call["option"] = "Raw";
      break;
  }
  _configure(ToLine(call));
}

void MicrosoftSdkChild::createPushStream(uint32_t samplesPerSecond, uint8_t bitsPerSample, uint8_t channels) {
  Json::Value call = Call("createPushStream");
  call["samplesPerSecond"] = samplesPerSecond;
  call["bitsPerSample"] = bitsPerSample;
  call["channels"] = channels;
  _configure(ToLine(call));
}

void MicrosoftSdkChild::createRecognizer(const std::string& language) {
  Json::Value call = Call("createRecognizer");
  call["language"] = language;
  _configure(ToLine(call));
}

void MicrosoftSdkChild::createPhraseList() { _configure(ToLine(Call("createPhraseList"))); }

void MicrosoftSdkChild::addPhrase(const std::string& phrase) {
  Json::Value call = Call("addPhrase");
  call["phrase"] = phrase;
  _configure(ToLine(call));
}

void MicrosoftSdkChild::connectHandlers(MsEventHandlers handlers) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _handlers = std::move(handlers);
    _bHandlersConnected = true;
  }
  _configure(ToLine(Call("connect")));
}

bool MicrosoftSdkChild::_awaitAnswer(const int& answered, int before, int limitMillis) {
  std::unique_lock<std::mutex> lock(_mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMillis);
  _answered.wait_until(lock, deadline, [&] { return answered > before || _bChildGone; });
  return answered > before;
}

void MicrosoftSdkChild::startContinuousRecognition() {
  bool bGone = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    bGone = _bChildGone;
  }
  if (bGone) {
    std::string error;
    if (!_spawn(error)) {
      VoroAPI::log->printToLog_str("MS: the speech SDK child could not be started again: " + error + "\n");
      MsEventHandlers handlers;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_bHandlersConnected) handlers = _handlers;
      }
      if (handlers.canceled) handlers.canceled({MsCancellationReason::Error, kMsErrorRuntimeError, error});
      return;
    }
    for (const std::string& line : _configLines) (void)_send(line);
  }
  int started = 0;
  int failed = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    started = _nStarted;
    failed = _nStartFailed;
  }
  if (!_send(ToLine(Call("start")))) return;
  std::unique_lock<std::mutex> lock(_mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallLimitMillis);
  if (!_answered.wait_until(lock, deadline,
                            [&] { return _nStarted > started || _nStartFailed > failed || _bChildGone; })) {
    VoroAPI::log->printToLog("MS: the speech SDK did not answer the start of recognition in %d ms\n",
                             kCallLimitMillis);
  }
}

void MicrosoftSdkChild::stopContinuousRecognition() {
  int stopped = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    stopped = _nStopped;
  }
  if (!_send(ToLine(Call("stop")))) return;
  if (!_awaitAnswer(_nStopped, stopped, kCallLimitMillis)) {
    VoroAPI::log->printToLog("MS: the speech SDK did not answer the stop of recognition\n");
  }
}

void MicrosoftSdkChild::writeAudio(const uint8_t* data, size_t length) {
  Json::Value call = Call("write");
  call["audio"] = openssl_b64_encode(reinterpret_cast<const char*>(data), length);
  if (!_send(ToLine(call))) {
    static VoroAPI::LogLimiter limit({"MS: ", " more audio chunks lost on the way to the speech SDK child\n"});
    limit.printToLog("MS: an audio chunk of %zu bytes did not reach the speech SDK child\n", length);
  }
}

void MicrosoftSdkChild::closeAudio() { (void)_send(ToLine(Call("closeAudio"))); }

// --- Reader thread -------------------------------------------------------------

void MicrosoftSdkChild::_readEvents(int fd, int stopFd) {
  std::string pending;
  bool bDropping = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
    std::string bytes;
    bool ended = false;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      bytes = _child ? _child->readAvailable(kReadPiece, kMaxLineBytes, ended) : std::string();
      if (!_child) ended = true;
    }
    for (char c : bytes) {
      if (c != '\n') {
        if (!bDropping && pending.size() < kMaxLineBytes) {
          pending.push_back(c);
        } else if (!bDropping) {
          bDropping = true;
          ChildLineLimit().printToLog("MS: a line from the speech SDK child over %zu bytes dropped\n",
                                      kMaxLineBytes);
        }
        continue;
      }
      if (!bDropping) _handleLine(pending);
      pending.clear();
      bDropping = false;
    }
    if (ended) {
      _noteChildEnded();
      return;
    }
  }
}

void MicrosoftSdkChild::_noteChildEnded() {
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    pid = _child ? _child->pid() : -1;
  }
  // The child closed its end: it has ended or is about to.
  const std::string how = pid > 0 ? HowChildEnded(pid) : std::string("not known");
  VoroAPI::log->printToLog("MS: the speech SDK child %d ended (%s)\n", static_cast<int>(pid), how.c_str());
  MsEventHandlers handlers;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _bChildGone = true;
    if (_bHandlersConnected) handlers = _handlers;
  }
  _answered.notify_all();
  if (handlers.canceled) {
    handlers.canceled({MsCancellationReason::Error, kMsErrorRuntimeError, "the speech SDK child ended (" + how + ")"});
  }
}

void MicrosoftSdkChild::_handleLine(const std::string& line) {
  Json::Value value;
  if (!ParseObject(line, value) || !value["event"].isString()) {
    ChildLineLimit().printToLog("MS: unusable line from the speech SDK child: %s\n", Shown(_withoutKey(line)).c_str());
    return;
  }
  _handleEvent(value["event"].asString(), value);
}

void MicrosoftSdkChild::_handleEvent(const std::string& event, const Json::Value& value) {
  if (event == "ready" || event == "started" || event == "stopped") {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (event == "ready") _bReady = true;
      if (event == "started") ++_nStarted;
      if (event == "stopped") ++_nStopped;
    }
    _answered.notify_all();
    if (event == "ready") {
      VoroAPI::log->printToLog("MS: speech SDK %s ready\n", Shown(Text(value, "sdk")).c_str());
    }
    return;
  }
  MsEventHandlers handlers;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_bHandlersConnected) handlers = _handlers;
  }
  if (event == "failed") {
    const std::string call = Text(value, "call");
    const std::string details = _withoutKey(Text(value, "details"));
    ChildLineLimit().printToLog("MS: the speech SDK refused the call '%s': %s\n", Shown(call).c_str(),
                                Shown(details).c_str());
    if (call == "start") {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_nStartFailed;
      }
      _answered.notify_all();
      // The recognition did not start: as when the SDK cancels it.
      if (handlers.canceled) handlers.canceled({MsCancellationReason::Error, kMsErrorRuntimeError, details});
    } else if (call == "stop") {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_nStopped;
      }
      _answered.notify_all();
    }
    return;
  }
  if (event == "recognizing" || event == "recognized") {
    MsRecognitionResult result;
    result.reason = ResultReasonNamed(Text(value, "reason"));
    result.text = Text(value, "text");
    result.offset = Ticks(value["offset"]);
    result.duration = Ticks(value["duration"]);
    result.jsonResult = Text(value, "json");
    const auto& handler = event == "recognizing" ? handlers.recognizing : handlers.recognized;
    if (handler) handler(result);
    return;
  }
  if (event == "canceled") {
    MsCancellation cancellation;
    cancellation.reason = CancellationReasonNamed(Text(value, "reason"));
    cancellation.errorCode = value["errorCode"].isInt() ? value["errorCode"].asInt() : kMsErrorRuntimeError;
    cancellation.errorDetails = _withoutKey(Text(value, "errorDetails"));
    if (handlers.canceled) handlers.canceled(cancellation);
    return;
  }
  if (event == "sessionStarted" || event == "sessionStopped") {
    const std::string id = Text(value, "sessionId");
    const auto& handler = event == "sessionStarted" ? handlers.sessionStarted : handlers.sessionStopped;
    if (handler) handler(id);
    return;
  }
  ChildLineLimit().printToLog("MS: unknown event '%s' from the speech SDK child\n", Shown(event).c_str());
}
