#include "ScriptChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

std::vector<std::string>& keptSecrets() {
  static std::vector<std::string> secrets;
  return secrets;
}

// The variable's value when it is set; `set` says whether it was.
std::string variableOr(const std::string& variable, const std::string& fallback, bool& set) {
  set = false;
  if (!variable.empty()) {
    if (const char* value = std::getenv(variable.c_str())) {
      set = true;
      return value;
    }
  }
  return fallback;
}

std::string resolvedPath(const ScriptChildSettings& settings, const std::string& variable,
                         const std::string& fallback) {
  bool set = false;
  const std::string path = variableOr(variable, fallback, set);
  if (set) return pathFromFolder(settings.workingFolder.empty() ? engineWorkingFolder() : settings.workingFolder, path);
  return pathFromFolder(settings.installFolder.empty() ? engineInstallFolder() : settings.installFolder, path);
}

// Empty when `path` is a file that `mode` (X_OK, R_OK) allows; else why not.
std::string fileFault(const std::string& path, int mode) {
  if (path.empty()) return "no path given";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a file";
  if (::access(path.c_str(), mode) != 0) return std::strerror(errno);
  return "";
}

// Where the path came from, for a refusal the operator can act on.
std::string originOf(const std::string& variable) {
  if (variable.empty()) return "the default";
  if (std::getenv(variable.c_str()) != nullptr) return "set by " + variable;
  return "the default; " + variable + " sets another";
}

int openPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the child to end within the limit; false when it did not.
bool waitForEnd(pid_t pid, int limitMillis) {
  const int pidFd = openPidFd(pid);
  if (pidFd < 0) {
    // No pidfd (old kernel): only a child already gone counts.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  const long long deadline = steadyNanos() + static_cast<long long>(limitMillis) * 1000000LL;
  bool ended = false;
  for (;;) {
    pollfd p{pidFd, POLLIN, 0};
    const int rc = ::poll(&p, 1, millisUntil(deadline));
    if (rc > 0) {
      ended = true;
      break;
    }
    if (rc == 0 || errno != EINTR) break;
  }
  ::close(pidFd);
  return ended;
}

}  // namespace

std::string ScriptChildSettings::interpreter() const {
  return resolvedPath(*this, interpreterVariable, defaultInterpreter);
}

std::string ScriptChildSettings::script() const { return resolvedPath(*this, scriptVariable, defaultScript); }

std::string ScriptChildSettings::startFault() const {
  const std::string program = interpreter();
  std::string why = fileFault(program, X_OK);
  if (!why.empty()) return "the interpreter '" + program + "' (" + originOf(interpreterVariable) + ") cannot be run: " + why;
  const std::string file = script();
  why = fileFault(file, R_OK);
  if (!why.empty()) return "the script '" + file + "' (" + originOf(scriptVariable) + ") cannot be read: " + why;
  return "";
}

std::string engineInstallFolder() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string engineWorkingFolder() {
  std::string path(4096, '\0');
  if (::getcwd(path.data(), path.size()) == nullptr) return ".";
  path.resize(std::strlen(path.c_str()));
  return path;
}

std::string pathFromFolder(const std::string& folder, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::string rest = path;
  while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  if (folder.empty() || folder == "/") return "/" + rest;
  return folder + "/" + rest;
}

void keepSecretFromChildren(const std::string& sSecret) {
  if (sSecret.empty()) return;
  std::vector<std::string>& secrets = keptSecrets();
  if (std::find(secrets.begin(), secrets.end(), sSecret) == secrets.end()) secrets.push_back(sSecret);
}

std::vector<std::string> childEnvironment(char** environment) {
  std::vector<std::string> kept;
  for (char** e = environment; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.compare(0, 5, "TULO_") == 0) continue;
    const size_t eq = entry.find('=');
    const std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    const std::vector<std::string>& secrets = keptSecrets();
    if (std::find(secrets.begin(), secrets.end(), value) != secrets.end()) continue;
    kept.push_back(entry);
  }
  return kept;
}

pid_t spawnScriptChild(const std::vector<std::string>& argv, int stdinFd, int stdoutFd, int& error) {
  error = 0;
  if (argv.empty()) {
    error = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if ((error = posix_spawn_file_actions_init(&actions)) != 0) return -1;
  if (stdinFd >= 0) error = posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  if (error == 0 && stdoutFd >= 0) error = posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);

  // The engine ignores or catches SIGPIPE; the script gets the defaults.
  posix_spawnattr_t attr;
  bool attrReady = false;
  if (error == 0 && (error = posix_spawnattr_init(&attr)) == 0) {
    attrReady = true;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  // The recognisers' secrets stay in the engine: a script has no use for them.
  std::vector<std::string> environment = childEnvironment(environ);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (error == 0) error = posix_spawn(&pid, args[0], &actions, attrReady ? &attr : nullptr, args.data(), envp.data());
  if (attrReady) posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

int reapScriptChild(pid_t pid, int limitMillis, bool& killed) {
  killed = false;
  if (pid <= 0) return -1;
  if (!waitForEnd(pid, limitMillis)) {
    killed = true;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == pid ? status : -1;
}

long long steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int millisUntil(long long deadlineNanos) {
  const long long left = deadlineNanos - steadyNanos();
  if (left <= 0) return 0;
  const long long millis = (left + 999999) / 1000000;
  return millis > 1000000000 ? 1000000000 : static_cast<int>(millis);
}

LongLivedScriptChild::~LongLivedScriptChild() {
  if (_fd >= 0) ::close(_fd);
  if (_pid > 0) {
    bool killed = false;
    (void)reapScriptChild(_pid, kExitLimitMillis, killed);
  }
}

LongLivedScriptChild::StartResult LongLivedScriptChild::start(const std::vector<std::string>& argv, int& error) {
  error = 0;
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    error = errno;
    return StartResult::kNoSocketPair;
  }
  const pid_t pid = spawnScriptChild(argv, fds[1], fds[1], error);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return StartResult::kNoSpawn;
  }
  const int flags = ::fcntl(fds[0], F_GETFL);
  ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
  _fd = fds[0];
  _pid = pid;
  return StartResult::kStarted;
}

long LongLivedScriptChild::write(const std::string& data, int& error) {
  error = 0;
  if (_fd < 0) {
    error = EPIPE;
    return -1;
  }
  ssize_t n;
  do {
    n = ::send(_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) error = errno;
  return static_cast<long>(n);
}

std::string LongLivedScriptChild::readAvailable(size_t piece, size_t cap, bool& ended) {
  ended = false;
  std::string out;
  if (_fd < 0) {
    ended = true;
    return out;
  }
  std::string buffer(piece, '\0');
  while (out.size() < cap) {
    const size_t want = std::min(piece, cap - out.size());
    const ssize_t n = ::recv(_fd, buffer.data(), want, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buffer.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;
    break;
  }
  return out;
}
