#include "SpeechServiceStandIn.h"

#include <json/reader.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "ScriptedChild.h"
#include "TestDirs.h"

namespace ms_test {

namespace {

Json::Value ParseLine(const std::string& line) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors)) return Json::Value();
  return value;
}

}  // namespace

std::string SdkChildScript() {
  return voro_test::SourcePath("tarrow/providers/tulo/microsoft/speechsdk/ms_speech_child.js");
}

bool SdkInstalled() {
  return std::filesystem::exists(voro_test::SourcePath(
      "tarrow/providers/tulo/microsoft/speechsdk/node_modules/microsoft-cognitiveservices-speech-sdk/package.json"));
}

SpeechServiceStandIn::SpeechServiceStandIn(StandInOptions options) {
  if (!_certs.ok()) return;
  const std::string phrases = _dir.file("phrases.txt");
  std::string text;
  for (const std::string& p : options.phrases) text += p + "\n";
  if (!voro_test::WriteFile(phrases, text)) return;
  std::vector<std::string> args = {"python3",
                                   "-u",
                                   voro_test::SourcePath("tests/tarrow/providers/tulo/microsoft/speech_service_standin.py"),
                                   "--tls",
                                   _certs.serverTls().certFile,
                                   _certs.serverTls().keyFile,
                                   "--key",
                                   options.key,
                                   "--phrases",
                                   phrases,
                                   "--bytes-per-phrase",
                                   std::to_string(options.bytesPerPhrase)};
  if (!options.endPhrase.empty()) {
    args.push_back("--end-phrase");
    args.push_back(options.endPhrase);
  }
  if (options.bSilentAtEnd) args.push_back("--silent-at-end");
  if (options.nFailedConnections > 0) {
    args.push_back("--fail-connections");
    args.push_back(std::to_string(options.nFailedConnections));
  }
  int fromChild = -1;
  if (!asr_test::SpawnPython(std::move(args), _pid, _stdinFd, fromChild)) return;
  _reader = std::thread([this, fd = fromChild] { readReports(fd); });
  (void)waitFor([](const std::vector<Json::Value>& events) {
    return !events.empty();
  });
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_events.empty() && _events[0]["event"].asString() == "ready") _nPort = _events[0]["port"].asInt();
}

SpeechServiceStandIn::~SpeechServiceStandIn() {
  // The stand-in ends with its input.
  if (_stdinFd >= 0) ::close(_stdinFd);
  if (_reader.joinable()) _reader.join();
  if (_pid > 0) ::waitpid(_pid, nullptr, 0);
}

void SpeechServiceStandIn::readReports(int fd) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      Json::Value value = ParseLine(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::lock_guard<std::mutex> lock(_mutex);
      _events.push_back(std::move(value));
    }
    _changed.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(_mutex);
  // An end marker, so that waits stop at once.
  Json::Value ended(Json::objectValue);
  ended["event"] = "exited";
  _events.push_back(ended);
  _changed.notify_all();
}

std::vector<Json::Value> SpeechServiceStandIn::eventsOf(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<Json::Value> out;
  for (const Json::Value& e : _events) {
    if (e["event"].asString() == kind) out.push_back(e);
  }
  return out;
}

size_t SpeechServiceStandIn::count(const std::string& kind) const { return eventsOf(kind).size(); }

bool SpeechServiceStandIn::waitFor(const std::function<bool(const std::vector<Json::Value>&)>& done) const {
  std::unique_lock<std::mutex> lock(_mutex);
  return _changed.wait_for(lock, kSdkLimit, [&] {
    return done(_events) || (!_events.empty() && _events.back()["event"].asString() == "exited");
  }) && done(_events);
}

}  // namespace ms_test
