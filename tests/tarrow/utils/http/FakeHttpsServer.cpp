#include "FakeHttpsServer.h"

#include <fcntl.h>
#include <json/reader.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "TestDirs.h"
#include "TestSupport.h"

extern char** environ;

namespace http_test {
namespace {

const std::string kScript = voro_test::SourcePath("tests/tarrow/utils/http/fake_https_server.py");

Json::Value ParseLine(const std::string& line) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors)) {
    fprintf(stderr, "fake https server: unreadable report: %s\n", line.c_str());
    return Json::Value();
  }
  return v;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first line of the child's output, read before the context runs.
std::string ReadReadyLine(int fd, std::string& rest) {
  const auto deadline = std::chrono::steady_clock::now() + asr_test::kEventLimit;
  for (;;) {
    const auto nl = rest.find('\n');
    if (nl != std::string::npos) {
      std::string line = rest.substr(0, nl);
      rest.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return {};
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    rest.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

std::string ReceivedRequest::header(const std::string& name) const {
  const std::string want = Lower(name);
  for (const auto& h : headers) {
    if (Lower(h.first) == want) return h.second;
  }
  return {};
}

FakeHttpsServer::FakeHttpsServer(boost::asio::io_context& ioc, const asr_test::TlsFiles& tls,
                                 const std::string& script)
    : _events_in(ioc) {
  std::vector<std::string> args = {"python3", "-u", kScript, "--tls", tls.certFile, tls.keyFile};
  if (!script.empty()) {
    char path[] = "/tmp/fake_https_script_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot write the script");
    ::close(fd);
    _scriptPath = path;
    if (!voro_test::WriteFile(_scriptPath, script)) throw std::runtime_error("cannot write the script");
    args.insert(args.end(), {"--script", _scriptPath});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int toChild[2];
  int fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  const int rc = posix_spawn(&_pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  _stdinFd = toChild[1];
  if (rc != 0) {
    ::close(fromChild[0]);
    throw std::runtime_error("cannot start python3");
  }
  const Json::Value ready = ParseLine(ReadReadyLine(fromChild[0], _buffer));
  _events_in.assign(fromChild[0]);
  if (ready["event"].asString() != "ready") {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    ::close(_stdinFd);
    throw std::runtime_error("the fake https server did not start");
  }
  _nPort = static_cast<uint16_t>(ready["port"].asUInt());
  takeLines();
  readMore();
}

FakeHttpsServer::~FakeHttpsServer() {
  boost::system::error_code ignored;
  _events_in.cancel(ignored);
  if (_stdinFd >= 0) ::close(_stdinFd);  // the child ends when its input does
  const int fd = _events_in.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + asr_test::kEventLimit;
  bool bEnded = false;
  while (!bEnded) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    bEnded = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
  }
  if (_pid > 0) {
    if (!bEnded) ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
  }
  _events_in.close(ignored);
  if (!_scriptPath.empty()) ::unlink(_scriptPath.c_str());
}

std::string FakeHttpsServer::url(const std::string& path, const std::string& host) const {
  return "https://" + hostAndPort(host) + path;
}

std::string FakeHttpsServer::hostAndPort(const std::string& host) const {
  return host + ":" + std::to_string(_nPort);
}

std::vector<ReceivedRequest> FakeHttpsServer::requestsTo(const std::string& prefix) const {
  std::vector<ReceivedRequest> out;
  for (const auto& r : _requests) {
    if (r.path.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
  }
  return out;
}

void FakeHttpsServer::release(const std::string& name) {
  const std::string line = "release " + name + "\n";
  if (::write(_stdinFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    fprintf(stderr, "fake https server: cannot release %s\n", name.c_str());
  }
}

void FakeHttpsServer::readMore() {
  _events_in.async_read_some(boost::asio::buffer(_chunk), [this](const boost::system::error_code& ec, size_t n) {
    if (ec || n == 0) return;
    _buffer.append(_chunk, n);
    takeLines();
    readMore();
  });
}

void FakeHttpsServer::takeLines() {
  for (;;) {
    const auto nl = _buffer.find('\n');
    if (nl == std::string::npos) return;
    const std::string line = _buffer.substr(0, nl);
    _buffer.erase(0, nl + 1);
    if (line.empty()) continue;
    _reportText += line + "\n";
    const Json::Value event = ParseLine(line);
    const std::string kind = event["event"].asString();
    if (kind == "request") {
      ReceivedRequest r;
      r.n = event["n"].asInt();
      r.method = event["method"].asString();
      r.path = event["path"].asString();
      r.version = event["version"].asString();
      for (const auto& pair : event["headers"]) r.headers.emplace_back(pair[0].asString(), pair[1].asString());
      r.body = FromHex(event["body_hex"].asString());
      _requests.push_back(std::move(r));
    } else if (kind == "hanging") {
      ++_nHanging;
    } else if (kind == "error") {
      fprintf(stderr, "fake https server: %s\n", event["message"].asString().c_str());
    }
  }
}

}  // namespace http_test
