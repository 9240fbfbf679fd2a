/*
 * Runs the recogniser script as a child process and supplies the tests with speech and a score for
 * what was recognised. The constructor spawns the child, reads the first line of its stdout
 * through a pipe and takes the port from it; a port of 0 means the start failed. The waiting calls
 * reap the child and reset the pid to -1, which turns later terminate and wait calls into no-ops.
 * The free functions below share no state with the class.
 */
#include "LocalRecogniserProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "FakeWsServer.h"
#include "TestDirs.h"
#include "TestSupport.h"

extern char** environ;

namespace sm_test {
namespace {

const std::string kScript = voro_test::SourcePath("scripts/local-recogniser.py");

// The first line the process prints, within the rig's event limit.
std::string ReadLine(int fd) {
  // Reads a byte at a time so nothing past the newline is taken. A timeout, end of file or error
  // returns what has come so far, possibly an empty string.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + asr_test::kEventLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd pfd{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) return line;
    char c = 0;
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

// Makes spoken and recognised text comparable: "Tuesday," becomes "tuesday", "don't" keeps its
// apostrophe, and a token of punctuation alone disappears.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    std::string clean;
    for (char c : w) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
        clean.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
    }
    if (!clean.empty()) words.push_back(clean);
  }
  return words;
}

// Bytes go through unsigned char so that values above 0x7f are not sign-extended; 00 7D 00 00
// gives 32000. The caller must ensure four bytes at `at`.
uint32_t Le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

}  // namespace

LocalRecogniserProcess::LocalRecogniserProcess() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on stdout does not inherit close-on-exec, so the child keeps it while both
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args = {"/usr/bin/python3", kScript, "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&_pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  // The parent gives up its write end too; otherwise a child that died early would never show as
  // end of file in ReadLine.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  _outFd = out[0];
  if (rc != 0) {
    _pid = -1;
    return;
  }
  const std::string line = ReadLine(_outFd);
  const auto colon = line.rfind(':');
  if (line.rfind("local-recogniser: listening on ", 0) == 0 && colon != std::string::npos) {
    _nPort = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
  }
}

LocalRecogniserProcess::~LocalRecogniserProcess() {
  (void)stop();
  if (_outFd >= 0) ::close(_outFd);
}

void LocalRecogniserProcess::terminate() {
  if (_pid > 0) ::kill(_pid, SIGTERM);
}

int LocalRecogniserProcess::stop() {
  terminate();
  return wait();
}

int LocalRecogniserProcess::wait() {
  if (_pid <= 0) return -1;
  int status = 0;
  ::waitpid(_pid, &status, 0);
  // Once reaped, the pid may be reused by the system, so it must not be signalled again.
  _pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int LocalRecogniserProcess::waitFor(std::chrono::milliseconds limit) {
  if (_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // WNOHANG returns 0 while the child still runs, so this polls every 10 ms until it ends or the
  // deadline passes.
  while (::waitpid(_pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, &status, 0);
      _pid = -1;
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string WavSamples(const std::string& b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return {};
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t len = Le32(b, at + 4);
    if (b.compare(at, 4, "data") == 0) return b.substr(at + 8, std::min<size_t>(len, b.size() - at - 8));
    // Chunks are padded to even length: one of 5 bytes at offset 12 puts the next at 12 + 8 + 5 +
    // 1 = 26.
    at += 8 + len + (len & 1);
  }
  return {};
}

std::string SpeakWithFlite(const std::string& text, const std::string& dir) {
  const std::string wav = dir + "/speech.wav";
  const auto r = voro_test::RunCommand("flite -voice slt -t " + voro_test::ShellQuote(text) + " -o " +
                                       voro_test::ShellQuote(wav));
  if (r.exitCode != 0) return {};
  return WavSamples(voro_test::ReadFile(wav));
}

double WordErrorRate(const std::string& said, const std::string& heard) {
  const auto a = Words(said);
  const auto b = Words(heard);
  // Edit distance with a single row: row[j] is the cost of turning the said words so far into the
  // first j heard words. "a b c" heard as "a x c" ends at 1, a rate of 1/3. Extra heard words can
  // push the rate above 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // The three choices are a said word missed, a word heard extra, and a match or substitution;
      // `diag` holds the previous row's j - 1 value, which row[j - 1] has already lost.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return a.empty() ? 0.0 : static_cast<double>(row[b.size()]) / static_cast<double>(a.size());
}

}  // namespace sm_test
