#pragma once
// A loopback stand-in run as a python3 child, as the rig's fake servers run
// theirs: its script (JSON text) in a temporary file, its reports one JSON
// line each on its standard output, read on the test's own I/O context, and
// its commands one line each on its standard input. It ends when its input
// does; the destructor waits for that, bounded by the rig's limit.

#include <json/value.h>
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace asr_test {

// One JSON report line; null (and said on standard error, after `who`) when
// it does not parse.
Json::Value ParseReport(const std::string& who, const std::string& line);
// The bytes of a hex string, as the stand-ins report binary data.
std::string FromHex(const std::string& hex);

// Starts /usr/bin/python3 with `args` (args[0] is its name), its input and
// output on pipes; false, with nothing left open, when it cannot.
bool SpawnPython(std::vector<std::string> args, pid_t& pid, int& toChild, int& fromChild);

class ScriptedChild {
 public:
  struct Options {
    // Names the stand-in in its messages ("fake server") and its script file.
    std::string who;
    std::string scriptTag;
    // The Python program, its arguments, and its script (none when empty).
    std::string program;
    std::vector<std::string> args;
    std::string script;
  };
  using LineHandler = std::function<void(const std::string& line)>;

  // Starts the child and reads its first line, which must be a "ready"
  // report; throws when it does not start.
  ScriptedChild(boost::asio::io_context& ioc, Options options);
  ~ScriptedChild();
  ScriptedChild(const ScriptedChild&) = delete;
  ScriptedChild& operator=(const ScriptedChild&) = delete;

  [[nodiscard]] const Json::Value& ready() const { return _ready; }
  // Hands every later line, not empty, to `onLine`: those read with the
  // ready line at once, the rest as they arrive.
  void listen(LineHandler onLine);
  // Writes all of `line` to the child's input; false when it cannot.
  bool writeLine(const std::string& line);
  // The child's output has ended (or failed).
  [[nodiscard]] bool exited() const { return _bExited; }

 private:
  void readMore();
  void takeLines();

  std::string _who;
  boost::asio::posix::stream_descriptor _out;
  int _stdinFd = -1;
  pid_t _pid = -1;
  bool _bExited = false;
  std::string _buffer;
  char _chunk[8192];
  Json::Value _ready;
  std::string _scriptPath;
  LineHandler _onLine;
  // A read that completed before the destructor cancelled it still runs its
  // handler later; the handler checks this first.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace asr_test
