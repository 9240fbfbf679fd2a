/*
 * Runs the Python endpoint script as a child process and hands its printed lines to the tests as
 * JSON. The constructor forks with the child's standard output on a pipe and waits for the line
 * that reports the port. After that, NextPost takes one line per call from the same pipe through
 * ReadLine, which keeps bytes beyond the line end in _sPending for the next call. The destructor
 * stops and reaps the child.
 */
#include "ArchiveEndpoint.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "TestDirs.h"

namespace archive_test {

namespace {

const std::string kScript = voro_test::SourcePath("tests/ferryman/poster/archive_endpoint.py");

}  // namespace

ArchiveEndpoint::ArchiveEndpoint(const std::string& mode, uint16_t port) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Port 0: the endpoint binds a port of its own choosing and reports it, so
  // no other test can take it in between.
  const std::string portText = std::to_string(port);
  _pid = fork();
  if (_pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // The -u switch turns off Python's output buffering, so each line reaches the pipe at once.
    execl("/usr/bin/python3", "python3", "-u", kScript.c_str(), portText.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    // Leaves without running the exit handlers and stream flushes the child inherited from the
    // test process.
    _exit(127);
  }
  // With the parent's copy of the write end closed, the death of the child shows up as end of file
  // instead of a wait until the deadline.
  close(fds[1]);
  _fdOut = fds[0];
  std::string line;
  if (_pid > 0 && ReadLine(line, std::chrono::seconds(20)) && line.rfind("listening ", 0) == 0) {
    // "listening " is 10 characters long, so the rest of the line is the port number.
    _nPort = static_cast<uint16_t>(std::stoi(line.substr(10)));
  }
}

ArchiveEndpoint::~ArchiveEndpoint() {
  if (_pid > 0) {
    kill(_pid, SIGTERM);
    waitpid(_pid, nullptr, 0);
  }
  if (_fdOut >= 0) close(_fdOut);
}

std::string ArchiveEndpoint::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(_nPort) + path;
}

bool ArchiveEndpoint::ReadLine(std::string& line, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Looks at stored bytes before the deadline, so a line already received is returned even when
    // no time is left.
    const size_t nl = _sPending.find('\n');
    if (nl != std::string::npos) {
      line = _sPending.substr(0, nl);
      _sPending.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || _fdOut < 0) return false;
    pollfd pfd{_fdOut, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time decides.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(_fdOut, buf, sizeof buf);
    if (n <= 0) return false;
    _sPending.append(buf, static_cast<size_t>(n));
  }
}

Json::Value ArchiveEndpoint::NextPost(std::chrono::milliseconds deadline) {
  std::string line;
  if (!ReadLine(line, deadline)) return Json::Value();
  Json::Value post;
  std::string errors;
  std::istringstream in(line);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &post, &errors)) return Json::Value();
  return post;
}

}  // namespace archive_test
