#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// The helper program, as the build made it.
std::string SignalHelperBinary();

namespace {

// The helper program, driven over its standard input and output.
class Helper {
 public:
  Helper() {
    int toChild[2];
    int fromChild[2];
    // Made before the fork: the child only execs.
    const std::string helper = SignalHelperBinary();
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    _in = fdopen(toChild[1], "w");
    _out = fdopen(fromChild[0], "r");
  }
  ~Helper() {
    if (_in) fclose(_in);
    if (_out) fclose(_out);
    if (_pid > 0 && !_bReaped) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return _pid; }
  std::string ReadLine() {
    char line[256];
    if (_out == nullptr || fgets(line, sizeof line, _out) == nullptr) return "<eof>";
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void Send(const std::string& command) {
    fprintf(_in, "%s\n", command.c_str());
    fflush(_in);
  }
  // Closes its input and returns the raw wait status.
  int Finish(std::string& rest) {
    fclose(_in);
    _in = nullptr;
    for (std::string line = ReadLine(); line != "<eof>"; line = ReadLine()) rest += line + "\n";
    int status = 0;
    waitpid(_pid, &status, 0);
    _bReaped = true;
    return status;
  }

 private:
  pid_t _pid = -1;
  FILE* _in = nullptr;
  FILE* _out = nullptr;
  bool _bReaped = false;
};

struct Step {
  int signal;           // sent before the command; 0 for none
  const char* command;  // nullptr: only the signal
  const char* answer;   // the helper's reply to the command
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(SignalThread, TermAndIntSetTheExitFlagAndPipeIsIgnored) {
  const std::vector<Step> kAfterExit = {
      // The signal thread has ended: further signals stay pending and must not
      // end the process, neither now nor when the old mask comes back.
      {SIGINT, nullptr, nullptr},
      {SIGPIPE, nullptr, nullptr},
      {SIGTERM, "writepipe", "write=EPIPE"},
      {0, "close", "signal handler thread running, let's close it"},
  };
  const Case kCases[] = {
      {"SIGTERM",
       {{SIGPIPE, nullptr, nullptr},
        {SIGPIPE, "check", "exit=0 drained=1"},
        // A write to a closed pipe raises SIGPIPE in the writing thread itself,
        // where it stays pending; the write fails and the process lives on.
        {0, "threadwritepipe", "thread write=EPIPE"},
        {0, "writepipe", "write=EPIPE"},
        {SIGTERM, "waitexit", "exit=1"}}},
      {"SIGINT", {{SIGPIPE, "check", "exit=0 drained=1"}, {SIGINT, "waitexit", "exit=1"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Helper helper;
    ASSERT_GT(helper.pid(), 0);
    ASSERT_EQ(helper.ReadLine(), "ready");
    std::vector<Step> steps = c.steps;
    steps.insert(steps.end(), kAfterExit.begin(), kAfterExit.end());
    for (const auto& step : steps) {
      if (step.signal != 0) {
        ASSERT_EQ(kill(helper.pid(), step.signal), 0);
      }
      if (step.command == nullptr) continue;
      SCOPED_TRACE(step.command);
      helper.Send(step.command);
      EXPECT_EQ(helper.ReadLine(), step.answer);
    }
    std::string rest;
    const int status = helper.Finish(rest);
    EXPECT_EQ(rest, "joining signal handler thread...\nsignal handler thread joined\nclosed\n");
    ASSERT_TRUE(WIFEXITED(status)) << "helper ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(SignalThread, CloseWithoutSignalStopsTheThreadAndRestoresTheMask) {
  Helper helper;
  ASSERT_GT(helper.pid(), 0);
  ASSERT_EQ(helper.ReadLine(), "ready");
  helper.Send("close");
  EXPECT_EQ(helper.ReadLine(), "signal handler thread running, let's close it");
  EXPECT_EQ(helper.ReadLine(), "joining signal handler thread...");
  EXPECT_EQ(helper.ReadLine(), "signal handler thread joined");
  EXPECT_EQ(helper.ReadLine(), "closed");
  helper.Send("check");
  EXPECT_EQ(helper.ReadLine(), "exit=0 drained=1");
  // The old mask is back, so SIGTERM now takes its default action.
  ASSERT_EQ(kill(helper.pid(), SIGTERM), 0);
  std::string rest;
  const int status = helper.Finish(rest);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
