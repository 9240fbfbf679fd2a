// Helpers of the engine frame's tests: a log sink that records, and the
// real tarrow binary run as a child process with its output on pipes.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LogPrint.h"

namespace tarrow_test {

// Records every text handed to the client library's sink.
class RecordingLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& text) override;
  std::vector<std::string> take();

 private:
  std::mutex _mutex;
  std::vector<std::string> _texts;
};

// Installs a RecordingLog as the library's sink for the life of the object.
class ScopedRecordingLog {
 public:
  ScopedRecordingLog();
  ~ScopedRecordingLog();
  std::vector<std::string> take() { return _log.take(); }

 private:
  RecordingLog _log;
  VoroAPI::LogPrint* _previous;
};

std::string TarrowBinary();

// One run of the tarrow binary (or another program) in a folder of its own. The environment is
// the test's own without any TULO_ variable, with `env` added (replacing the test's values).
class TarrowRun {
 public:
  TarrowRun(const std::string& workDir, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}, const std::string& binary = TarrowBinary());
  ~TarrowRun();
  TarrowRun(const TarrowRun&) = delete;
  TarrowRun& operator=(const TarrowRun&) = delete;

  // Reads standard output until it holds `needle`; false when the output
  // ended or 20 s passed first.
  bool waitForOutput(const std::string& needle);
  // Takes in what the program wrote so far, without waiting, so that a long
  // run never blocks on full pipes.
  void drain();
  void signal(int sig) const;
  // Exit status (0-255); -1 when it was killed by a signal or did not end
  // within 20 s (it is then killed).
  int waitExit();

  const std::string& out() const { return _out; }
  const std::string& err() const { return _err; }
  pid_t pid() const { return _pid; }

 private:
  // Reads what is ready on both pipes, waiting at most `ms`; false when both ended.
  bool pump(int ms);

  pid_t _pid = -1;
  int _outFd = -1;
  int _errFd = -1;
  std::string _out;
  std::string _err;
  int _status = -2;
};

// Path of the binary under test.
std::string TarrowBinary();
// The program with a recogniser of text lines; defined only in the test
// programs that run it.
std::string LineFedTarrowBinary();

// `env` with Watson's service hosts on a port where nothing answers: the
// engine starts, and its recogniser finds no service.
inline std::map<std::string, std::string> WithWatsonHosts(std::map<std::string, std::string> env) {
  env.emplace("TULO_WATSON_URI_BASE", "127.0.0.1:9/instances/none");
  env.emplace("TULO_WATSON_TOKEN_HOST", "127.0.0.1:9");
  return env;
}

// Occurrences of needle in text.
int CountOf(const std::string& text, const std::string& needle);

// The running processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildProcesses(pid_t parent);
// The "NAME=value" entries of /proc/<pid>/environ (empty when unreadable).
std::vector<std::string> ProcessEnvironment(pid_t pid);
// The entries of `environment` a child must not have: the TULO_ variables
// and any holding one of `secrets`.
std::vector<std::string> SecretsIn(const std::vector<std::string>& environment,
                                   const std::vector<std::string>& secrets);

}  // namespace tarrow_test
