#include "ScriptedChild.h"

#include <fcntl.h>
#include <json/reader.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "FakeWsServer.h"
#include "TestSupport.h"

extern char** environ;

namespace asr_test {
namespace {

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

Json::Value ParseReport(const std::string& who, const std::string& line) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors)) {
    fprintf(stderr, "%s: unreadable report: %s\n", who.c_str(), line.c_str());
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

bool SpawnPython(std::vector<std::string> args, pid_t& pid, int& toChild, int& fromChild) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    pid = -1;
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  toChild = in[1];
  fromChild = out[0];
  return true;
}

ScriptedChild::ScriptedChild(boost::asio::io_context& ioc, Options options)
    : _who(std::move(options.who)), _out(ioc) {
  std::vector<std::string> args = {"python3", "-u", options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  if (!options.script.empty()) {
    std::string path = "/tmp/" + options.scriptTag + "_script_XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot write the script");
    ::close(fd);
    _scriptPath = path;
    if (!voro_test::WriteFile(_scriptPath, options.script)) throw std::runtime_error("cannot write the script");
    args.insert(args.end(), {"--script", _scriptPath});
  }
  int fromChild = -1;
  if (!SpawnPython(std::move(args), _pid, _stdinFd, fromChild)) throw std::runtime_error("cannot start python3");
  _ready = ParseReport(_who, ReadReadyLine(fromChild, _buffer));
  _out.assign(fromChild);
  if (_ready["event"].asString() != "ready") {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    ::close(_stdinFd);
    throw std::runtime_error("the " + _who + " did not start");
  }
}

ScriptedChild::~ScriptedChild() {
  _alive.reset();
  boost::system::error_code ignored;
  _out.cancel(ignored);
  if (_stdinFd >= 0) ::close(_stdinFd);  // the child ends when its input does
  // Its output ends when it is gone.
  const int fd = _out.native_handle();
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
  _out.close(ignored);
  if (!_scriptPath.empty()) ::unlink(_scriptPath.c_str());
}

void ScriptedChild::listen(LineHandler onLine) {
  _onLine = std::move(onLine);
  takeLines();
  readMore();
}

bool ScriptedChild::writeLine(const std::string& line) {
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(_stdinFd, line.data() + written, line.size() - written);
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

void ScriptedChild::readMore() {
  const std::weak_ptr<bool> alive = _alive;
  _out.async_read_some(boost::asio::buffer(_chunk), [this, alive](const boost::system::error_code& ec, size_t n) {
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

void ScriptedChild::takeLines() {
  for (;;) {
    const auto nl = _buffer.find('\n');
    if (nl == std::string::npos) return;
    const std::string line = _buffer.substr(0, nl);
    _buffer.erase(0, nl + 1);
    if (!line.empty()) _onLine(line);
  }
}

}  // namespace asr_test
