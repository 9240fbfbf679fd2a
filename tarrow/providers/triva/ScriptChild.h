#pragma once
// Starting and ending the script children of translation and speech
// synthesis. The argument list is complete before the child exists, and the
// child is started with posix_spawn (no PATH search), so nothing but the exec
// runs in it; a failed exec comes back to the parent as an error number,
// never as bytes on the child's data channel. The descriptors made here
// carry close-on-exec, so only the ones handed over as the child's standard
// input and output reach it.
//
// Any thread; the calls block only as long as their limits say.

#include <sys/types.h>

#include <string>
#include <vector>

// Where a script child's interpreter and script are found: an environment
// variable, when it is set (even to ""), else the default. A relative value
// of the variable is taken from the working folder, as an operator typing it
// means it; a relative default from the engine's install folder, where the
// defaults are installed.
struct ScriptChildSettings {
  std::string interpreterVariable;
  std::string defaultInterpreter;
  std::string scriptVariable;
  std::string defaultScript;
  // Empty: the folder of the running executable.
  std::string installFolder;
  // Empty: the process's working folder.
  std::string workingFolder;

  [[nodiscard]] std::string interpreter() const;
  [[nodiscard]] std::string script() const;
  // Empty when the interpreter is an executable file and the script a
  // readable one; else what is wrong, naming the path and the variable that
  // sets it, for a start-up refusal.
  [[nodiscard]] std::string startFault() const;
};

// The folder of the running executable, without a trailing slash.
[[nodiscard]] std::string engineInstallFolder();
// The process's working folder ("." when it cannot be read).
[[nodiscard]] std::string engineWorkingFolder();
// `path` itself when absolute or empty, else `folder` + "/" + `path`.
[[nodiscard]] std::string pathFromFolder(const std::string& folder, const std::string& path);

// A secret start-up read (a key, token or password, from an option or the
// environment) that no child may receive; empty texts are ignored. Start-up
// only, before any child is started.
void keepSecretFromChildren(const std::string& sSecret);

// What a child's environment holds: the variables of `environment` (a
// null-terminated "NAME=value" list) without the recognisers' TULO_
// variables and without any variable whose value is a kept secret.
[[nodiscard]] std::vector<std::string> childEnvironment(char** environment);

// Starts argv[0] with the given arguments and the engine's environment
// less its secrets (childEnvironment);
// `stdinFd` and `stdoutFd` become the child's standard input and output
// (-1: inherited). Returns the child's id, or -1 with `error` set to the
// exec's or spawn's error number.
[[nodiscard]] pid_t spawnScriptChild(const std::vector<std::string>& argv, int stdinFd, int stdoutFd,
                                     int& error);

// Waits up to `limitMillis` for the child to end, then kills it (SIGKILL) and
// waits for that. Returns the wait status, or -1 when the child could not be
// waited for. `killed` says whether the limit ran out.
int reapScriptChild(pid_t pid, int limitMillis, bool& killed);

// Milliseconds left until `deadline` on the steady clock (never negative).
[[nodiscard]] int millisUntil(long long deadlineNanos);
[[nodiscard]] long long steadyNanos();

// A script child that lives as long as its owner and talks over one Unix
// stream socket pair: the child's end is its standard input and output, the
// engine's end is non-blocking. Writes never raise SIGPIPE: a child that is
// gone shows as EPIPE. The destructor closes the engine's end, so the child
// sees end of input, and reaps it (killed after kExitLimitMillis).
class LongLivedScriptChild {
 public:
  static constexpr int kExitLimitMillis = 2000;

  enum class StartResult { kStarted, kNoSocketPair, kNoSpawn };

  LongLivedScriptChild() = default;
  ~LongLivedScriptChild();
  LongLivedScriptChild(const LongLivedScriptChild&) = delete;
  LongLivedScriptChild& operator=(const LongLivedScriptChild&) = delete;

  // `error` is the error number of the failed step.
  StartResult start(const std::vector<std::string>& argv, int& error);
  // One send; the bytes written, or -1 with `error` (EAGAIN when the
  // socket is full, EPIPE when the child is gone).
  [[nodiscard]] long write(const std::string& data, int& error);
  // Everything available now, read in pieces of `piece` bytes, at most `cap`
  // bytes in all (the rest waits for the next call). `ended` becomes true
  // when the child closed its end or the socket failed.
  [[nodiscard]] std::string readAvailable(size_t piece, size_t cap, bool& ended);

  [[nodiscard]] bool running() const { return _fd >= 0; }
  // The engine's end (-1 when not running); tests wait on it.
  [[nodiscard]] int fd() const { return _fd; }
  [[nodiscard]] pid_t pid() const { return _pid; }

 private:
  int _fd = -1;
  pid_t _pid = -1;
};
