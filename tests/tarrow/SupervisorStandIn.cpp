#include "SupervisorStandIn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "TestDirs.h"

extern char** environ;

namespace tarrow_test {

namespace {

using Clock = std::chrono::steady_clock;

Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) ADD_FAILURE() << text;
  return v;
}

}  // namespace

SupervisorStandIn::SupervisorStandIn(const std::string& socketPath) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string script = voro_test::SourcePath("tests/tarrow/utils/drover/drover_listener.py");
  std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                             const_cast<char*>(socketPath.c_str()), nullptr};
  const int rc = posix_spawn(&_pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  _fd = fds[0];
  if (rc != 0) throw std::runtime_error("cannot start python3");
  if (next()["event"].asString() != "ready") throw std::runtime_error("listener did not start");
}

SupervisorStandIn::~SupervisorStandIn() {
  if (_pid > 0) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  ::close(_fd);
}

Json::Value SupervisorStandIn::next() {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto nl = _buffer.find('\n');
    if (nl != std::string::npos) {
      const std::string line = _buffer.substr(0, nl + 1);
      _buffer.erase(0, nl + 1);
      _seen += line;
      return ParseJson(line);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{_fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "no event from the supervisor stand-in";
      return Json::Value();
    }
    char chunk[4096];
    const ssize_t n = ::read(_fd, chunk, sizeof chunk);
    if (n <= 0) {
      ADD_FAILURE() << "supervisor stand-in output ended";
      return Json::Value();
    }
    _buffer.append(chunk, static_cast<size_t>(n));
  }
}

Json::Value SupervisorStandIn::waitFor(const std::string& kind) {
  for (;;) {
    Json::Value v = next();
    if (v.isNull() || v["event"].asString() == kind) return v;
  }
}

Json::Value SupervisorStandIn::nextPayload() {
  const Json::Value frame = next();
  if (frame["event"].asString() != "frame") {
    ADD_FAILURE() << "expected a frame: " << frame.toStyledString();
    return Json::Value();
  }
  return ParseJson(frame["payload"].asString());
}

Json::Value SupervisorStandIn::nextPayloadOfType(const std::string& type) {
  for (;;) {
    const Json::Value frame = next();
    if (frame.isNull()) return frame;
    if (frame["event"].asString() != "frame") continue;
    Json::Value payload = ParseJson(frame["payload"].asString());
    _payloads.push_back(payload);
    if (payload["type"].asString() == type) return payload;
  }
}

}  // namespace tarrow_test
