#include "FakeWsServer.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "TestDirs.h"
#include "TestSupport.h"

extern char** environ;

namespace asr_test {
namespace {

const std::string kScript = voro_test::SourcePath("tests/tarrow/providers/rig/fake_ws_server.py");

Json::Value ParseLine(const std::string& line) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors)) {
    fprintf(stderr, "fake server: unreadable report: %s\n", line.c_str());
    return Json::Value();
  }
  return v;
}

std::string WriteLine(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, v) + "\n";
}

std::string FromHex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The first line of the child's output, read before the context runs.
std::string ReadReadyLine(int fd, std::string& rest) {
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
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

bool RunUntil(boost::asio::io_context& ioc, const std::function<bool()>& done,
              std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (ioc.stopped()) ioc.restart();
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return done();
    ioc.run_one_for(left);
  }
  return true;
}

FakeWsServer::FakeWsServer(boost::asio::io_context& ioc, FakeWsServerOptions options)
    : _ioc(ioc), _events_in(ioc), _bTls(!options.tls.certFile.empty()) {
  std::vector<std::string> args = {"python3", "-u", kScript};
  if (_bTls) {
    args.insert(args.end(), {"--tls", options.tls.certFile, options.tls.keyFile});
  }
  if (!options.script.empty()) {
    char path[] = "/tmp/fake_ws_script_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot write the script");
    ::close(fd);
    _scriptPath = path;
    if (!voro_test::WriteFile(_scriptPath, options.script)) throw std::runtime_error("cannot write the script");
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
    throw std::runtime_error("the fake server did not start");
  }
  _nPort = static_cast<uint16_t>(ready["port"].asUInt());
  _events.push_back(ready);
  takeLines();
  readMore();
}

FakeWsServer::~FakeWsServer() {
  _alive.reset();
  boost::system::error_code ignored;
  _events_in.cancel(ignored);
  if (_stdinFd >= 0) ::close(_stdinFd);  // the child ends when its input does
  // Its output ends when it is gone.
  const int fd = _events_in.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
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

std::string FakeWsServer::uri(const std::string& host, const std::string& path) const {
  return std::string(_bTls ? "wss://" : "ws://") + host + ":" + std::to_string(_nPort) + path;
}

std::vector<Json::Value> FakeWsServer::eventsOf(const std::string& kind, int conn) const {
  std::vector<Json::Value> out;
  for (const auto& e : _events) {
    if (e["event"].asString() != kind) continue;
    if (conn != 0 && e["conn"].asInt() != conn) continue;
    out.push_back(e);
  }
  return out;
}

size_t FakeWsServer::count(const std::string& kind, int conn) const { return eventsOf(kind, conn).size(); }

std::vector<std::string> FakeWsServer::binaryFrames(int conn) const {
  std::vector<std::string> out;
  for (const auto& e : eventsOf("binary", conn)) out.push_back(FromHex(e["hex"].asString()));
  return out;
}

std::vector<std::string> FakeWsServer::textFrames(int conn) const {
  std::vector<std::string> out;
  for (const auto& e : eventsOf("text", conn)) out.push_back(e["data"].asString());
  return out;
}

std::string FakeWsServer::header(int conn, const std::string& name) const {
  for (const auto& e : eventsOf("connect", conn)) {
    for (const auto& pair : e["headers"]) {
      std::string key = pair[0].asString();
      std::string want = name;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == want) return pair[1].asString();
    }
  }
  return {};
}

bool FakeWsServer::sendText(int conn, const std::string& text) {
  Json::Value cmd;
  cmd["cmd"] = "send_text";
  cmd["conn"] = conn;
  cmd["data"] = text;
  return command(cmd);
}

bool FakeWsServer::sendBinary(int conn, const std::string& bytes) {
  Json::Value cmd;
  cmd["cmd"] = "send_binary";
  cmd["conn"] = conn;
  cmd["hex"] = voro_test::Hex(bytes);
  return command(cmd);
}

bool FakeWsServer::close(int conn, int code, const std::string& reason) {
  Json::Value cmd;
  cmd["cmd"] = "close";
  cmd["conn"] = conn;
  cmd["code"] = code;
  cmd["reason"] = reason;
  return command(cmd);
}

bool FakeWsServer::drop(int conn) {
  Json::Value cmd;
  cmd["cmd"] = "drop";
  cmd["conn"] = conn;
  return command(cmd);
}

bool FakeWsServer::command(Json::Value cmd) {
  const int seq = ++_nSeq;
  cmd["seq"] = seq;
  const std::string line = WriteLine(cmd);
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(_stdinFd, line.data() + written, line.size() - written);
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return RunUntil(_ioc, [&] {
    for (const auto& e : _events) {
      if (e["event"].asString() == "ack" && e["seq"].asInt() == seq) return true;
    }
    return _bExited;
  }) && !_bExited;
}

void FakeWsServer::readMore() {
  const std::weak_ptr<bool> alive = _alive;
  _events_in.async_read_some(boost::asio::buffer(_chunk), [this, alive](const boost::system::error_code& ec, size_t n) {
    if (alive.expired() || ec == boost::asio::error::operation_aborted) return;
    if (ec || n == 0) {
      _bExited = true;
      return;
    }
    _buffer.append(_chunk, n);
    takeLines();
    readMore();
  });
}

void FakeWsServer::takeLines() {
  for (;;) {
    const auto nl = _buffer.find('\n');
    if (nl == std::string::npos) return;
    const std::string line = _buffer.substr(0, nl);
    _buffer.erase(0, nl + 1);
    if (!line.empty()) _events.push_back(ParseLine(line));
  }
}

}  // namespace asr_test
