#include "TarrowTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace tarrow_test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kDeadline{20};

}  // namespace

void RecordingLog::printToLog_str(const std::string& text) {
  std::lock_guard<std::mutex> lock(_mutex);
  _texts.push_back(text);
}

std::vector<std::string> RecordingLog::take() {
  std::lock_guard<std::mutex> lock(_mutex);
  return std::exchange(_texts, {});
}

ScopedRecordingLog::ScopedRecordingLog() : _previous(VoroAPI::log) { VoroAPI::SetVoroAPILogPrinter(&_log); }
ScopedRecordingLog::~ScopedRecordingLog() { VoroAPI::SetVoroAPILogPrinter(_previous); }

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TarrowRun::TarrowRun(const std::string& workDir, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& binary) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TULO_", 5) == 0) continue;
    // A variable given in env replaces the inherited one: of two, the first
    // is the one a program reads.
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr && env.count(std::string(*e, static_cast<size_t>(eq - *e))) > 0) continue;
    envStrings.emplace_back(*e);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  _pid = ::fork();
  if (_pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  _outFd = outPipe[0];
  _errFd = errPipe[0];
  if (_pid < 0) throw std::runtime_error("fork");
}

TarrowRun::~TarrowRun() {
  if (_status == -2 && _pid > 0) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  if (_outFd >= 0) ::close(_outFd);
  if (_errFd >= 0) ::close(_errFd);
}

bool TarrowRun::pump(int ms) {
  pollfd fds[2] = {{_outFd, POLLIN, 0}, {_errFd, POLLIN, 0}};
  int open = 0;
  for (auto& f : fds) {
    if (f.fd >= 0) ++open;
  }
  if (open == 0) return false;
  if (::poll(fds, 2, ms) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    int& fd = i == 0 ? _outFd : _errFd;
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      continue;
    }
    (i == 0 ? _out : _err).append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool TarrowRun::waitForOutput(const std::string& needle) {
  const auto deadline = Clock::now() + kDeadline;
  while (_out.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || (_outFd < 0 && _errFd < 0)) return false;
    if (!pump(static_cast<int>(left))) return _out.find(needle) != std::string::npos;
  }
  return true;
}

void TarrowRun::drain() {
  for (;;) {
    const size_t before = _out.size() + _err.size();
    if (!pump(0) || _out.size() + _err.size() == before) return;
  }
}

void TarrowRun::signal(int sig) const {
  if (_pid > 0 && _status == -2) ::kill(_pid, sig);
}

int TarrowRun::waitExit() {
  if (_status != -2) return _status;
  const auto deadline = Clock::now() + kDeadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (!pump(static_cast<int>(left))) break;
  }
  int status = 0;
  if (_outFd >= 0 || _errFd >= 0) {
    // Still writing when the time was up.
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, &status, 0);
    _status = -1;
    return _status;
  }
  // The binary never closes its own output, so both pipes end only when it does.
  ::waitpid(_pid, &status, 0);
  _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return _status;
}

std::vector<pid_t> ChildProcesses(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the command may hold blanks and brackets.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

std::vector<std::string> ProcessEnvironment(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  std::string entry;
  while (std::getline(in, entry, '\0')) entries.push_back(entry);
  return entries;
}

std::vector<std::string> SecretsIn(const std::vector<std::string>& environment,
                                   const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  for (const std::string& entry : environment) {
    bool bSecret = entry.compare(0, 5, "TULO_") == 0;
    for (const std::string& secret : secrets) bSecret = bSecret || entry.find(secret) != std::string::npos;
    if (bSecret) found.push_back(entry);
  }
  return found;
}

}  // namespace tarrow_test
