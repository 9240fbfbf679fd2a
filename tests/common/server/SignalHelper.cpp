// A small program for the signal-thread tests: sets up the signal thread the
// way a server's main does, then follows commands from standard input and
// answers each with one line, so the test can send it real signals.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "SignalThread.h"

namespace {

bool SetPending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) || sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT);
}

// Waits (at most 10 s) for a condition that the signal thread brings about.
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A write to a pipe whose reader is gone raises SIGPIPE in the writing thread.
const char* WriteToBrokenPipe() {
  int fds[2];
  if (pipe(fds) != 0) return "pipe-failed";
  close(fds[0]);
  const ssize_t n = write(fds[1], "x", 1);
  const int err = errno;
  close(fds[1]);
  return (n < 0 && err == EPIPE) ? "EPIPE" : "unexpected";
}

void Answer(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (!setupSignalHandler()) return 2;
  Answer("ready");
  char command[64];
  while (std::fgets(command, sizeof command, stdin) != nullptr) {
    const std::string cmd(command, strcspn(command, "\n"));
    if (cmd == "check") {
      // Every signal sent so far has been taken by the signal thread.
      const bool drained = WaitFor([] { return !SetPending(); });
      Answer("exit=" + std::to_string(exitRequested.load()) + " drained=" + (drained ? "1" : "0"));
    } else if (cmd == "waitexit") {
      WaitFor([] { return exitRequested.load() != 0; });
      Answer("exit=" + std::to_string(exitRequested.load()));
    } else if (cmd == "writepipe") {
      Answer(std::string("write=") + WriteToBrokenPipe());
    } else if (cmd == "threadwritepipe") {
      std::string result;
      std::thread worker([&result] { result = WriteToBrokenPipe(); });
      worker.join();
      Answer("thread write=" + result);
    } else if (cmd == "close") {
      closeSignalHandler();
      Answer("closed");
    } else {
      Answer("unknown command");
    }
  }
  return 0;
}
