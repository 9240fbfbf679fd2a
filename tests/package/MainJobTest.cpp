// The main job as a user runs it: scripts/run.sh with VORO_RUN_ONCE=1 on
// this tree's programs, every port it offers to move moved away from its
// default. tarrow must reach castellan's TLS port where the run put it,
// hold caption control before the speech starts, and the run must pass on
// its own check, showing the script beside the captions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestDirs.h"
#include "TestSupport.h"

namespace voro_test {
std::string MainJobBuildDir();
}

namespace {

// True when `count` ports from `base` on 127.0.0.1 can be bound with `type`.
bool PortsFree(int base, int count, int type) {
  for (int port = base; port < base + count; ++port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

// A base of `count` free ports (TCP and UDP alike), even, away from the
// defaults, different from those already taken.
int FreeBase(std::mt19937& rng, int count, const std::vector<int>& taken) {
  std::uniform_int_distribution<int> pick(21000, 29000);
  for (;;) {
    const int base = pick(rng) & ~1;
    bool clash = false;
    for (int t : taken) clash = clash || (base < t + 16 && t < base + count);
    if (!clash && PortsFree(base, count, SOCK_STREAM) && PortsFree(base, count, SOCK_DGRAM)) return base;
  }
}

// The run's environment with every port it offers to move moved.
std::vector<std::pair<std::string, std::string>> MovedPorts(std::mt19937& rng) {
  std::vector<int> taken;
  const auto next = [&](int count) {
    taken.push_back(FreeBase(rng, count, taken));
    return std::to_string(taken.back());
  };
  return {{"VORO_PLAIN_PORT", next(1)},       {"VORO_TLS_PORT", next(1)},          {"VORO_RELAY_PORT", next(1)},
          {"VORO_RELAY_RTP_PORT", next(12)}, {"VORO_CLIENT_AUDIO_PORT", next(12)}};
}

// The text after `marker` up to the end of its line ("" when absent).
std::string RestOfLine(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return text.substr(from, text.find('\n', from) - from);
}

// A process that still runs; one that ended and waits to be reaped (the
// machine's first process may be slow at it) holds nothing any more.
bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = voro_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// scripts/run.sh in a process group of its own (as a terminal's foreground
// job), its standard output and error into a pipe this test reads.
class PipedRun {
 public:
  explicit PipedRun(const std::vector<std::pair<std::string, std::string>>& env) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    _pid = ::fork();
    if (_pid == 0) {
      ::setpgid(0, 0);
      // As from a terminal: a broken pipe kills unless the script says otherwise.
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      const std::string script = voro_test::SourcePath("scripts/run.sh");
      ::execl("/bin/bash", "bash", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(_pid, _pid);
    ::close(fds[1]);
    _readFd = fds[0];
  }
  ~PipedRun() {
    closeReader();
    if (_pid > 0 && !_bReaped) {
      ::kill(-_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }

  [[nodiscard]] pid_t pid() const { return _pid; }
  [[nodiscard]] const std::string& output() const { return _output; }

  // Reads until the output holds `text`; false when the run ended or the time ran out.
  bool readUntil(const std::string& text, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (_output.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || _readFd < 0) return false;
      pollfd p{_readFd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(_readFd, buf, sizeof buf);
      if (n <= 0) return false;
      _output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The reader goes away, as tee does when Ctrl-C reaches it.
  void closeReader() {
    if (_readFd >= 0) ::close(_readFd);
    _readFd = -1;
  }

  // The run's wait status, or -1 when it did not end within the limit.
  int waitExit(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _bReaped = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
  }

 private:
  pid_t _pid = -1;
  int _readFd = -1;
  bool _bReaped = false;
  std::string _output;
};

TEST(MainJob, PassesItsOwnCheckWithEveryPortMoved) {
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::vector<int> taken;
  const auto next = [&](int count) {
    taken.push_back(FreeBase(rng, count, taken));
    return taken.back();
  };
  const int plain = next(1), tls = next(1), relay = next(1), relayRtp = next(12), clientAudio = next(12);
  const std::string command = "env VORO_RUN_ONCE=1 VORO_BUILD_DIR=" + voro_test::ShellQuote(voro_test::MainJobBuildDir()) +
                              " VORO_PLAIN_PORT=" + std::to_string(plain) + " VORO_TLS_PORT=" + std::to_string(tls) +
                              " VORO_RELAY_PORT=" + std::to_string(relay) +
                              " VORO_RELAY_RTP_PORT=" + std::to_string(relayRtp) +
                              " VORO_CLIENT_AUDIO_PORT=" + std::to_string(clientAudio) + " bash " +
                              voro_test::ShellQuote(voro_test::SourcePath("scripts/run.sh")) + " </dev/null";
  const voro_test::CommandResult r = voro_test::RunCommand(command);
  const std::string& out = r.output;
  EXPECT_EQ(r.exitCode, 0) << out;
  EXPECT_NE(out.find("castellan: plain port " + std::to_string(plain) + ", TLS port " + std::to_string(tls)),
            std::string::npos)
      << out;
  // tarrow held caption control before the encoder logged in.
  const size_t captioning = out.find("tarrow: Captioning\n");
  const size_t encoderIn = out.find("encoder: logged-in");
  ASSERT_NE(captioning, std::string::npos) << out;
  ASSERT_NE(encoderIn, std::string::npos) << out;
  EXPECT_LT(captioning, encoderIn) << out;
  EXPECT_EQ(out.find("tarrow: could not log in"), std::string::npos) << out;
  EXPECT_NE(out.find("encoder: row "), std::string::npos) << out;
  const size_t script = out.find("== the script, as spoken:\n   Good evening.");
  const size_t captions = out.find("== the captions, as the encoder showed them:\n");
  EXPECT_NE(script, std::string::npos) << out;
  EXPECT_NE(captions, std::string::npos) << out;
  EXPECT_LT(script, captions) << out;
  EXPECT_NE(out.find("== PASS: captions arrived and their word error rate is at most 50%"), std::string::npos) << out;
}

// The main job's wait for tarrow, on the real tarrow and status listener
// (run-captions.sh's start_tarrow) with no castellan at the port: it shows
// tarrow's steps, says once that it could not log in and why, and gives up.
TEST(MainJob, ACaptionerThatCannotReachCastellanIsSaidOnce) {
  voro_test::TempDir dir;
  std::mt19937 rng(static_cast<unsigned>(::getpid()) + 1);
  const int port = FreeBase(rng, 1, {});
  ASSERT_EQ(voro_test::RunCommand("mkdir -p " + voro_test::ShellQuote(dir.file("run")) +
                                  " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                                  voro_test::ShellQuote(dir.file("run/priv.key")) + " 2>/dev/null && openssl pkey -in " +
                                  voro_test::ShellQuote(dir.file("run/priv.key")) + " -pubout -out " +
                                  voro_test::ShellQuote(dir.file("run/pub.key")))
                .exitCode,
            0);
  const std::string script =
      "set -u\n"
      "root=" + voro_test::ShellQuote(voro_test::SourcePath("")) + "\n"
      "work=" + voro_test::ShellQuote(dir.file("work")) + "; mkdir -p \"$work\"\n"
      "run_dir=" + voro_test::ShellQuote(dir.file("run")) + "\n"
      "company=SampleCo access_code=NEWS recogniser_port=9 tls_port=" + std::to_string(port) + "\n"
      "declare -A user_pw=([captioner1]=pw)\n"
      "source \"$root/scripts/run-captions.sh\"\n"
      "start_tarrow " + voro_test::ShellQuote(voro_test::MainJobBuildDir() + "/tarrow/tarrow") + " captioner1\n"
      "wait_for_captioning 6; echo \"waited: $?\"\n"
      "kill \"$tarrow_pid\" \"$status_pid\"; wait\n";
  ASSERT_TRUE(voro_test::WriteFile(dir.file("wait.sh"), script));
  const auto r = voro_test::RunCommand("bash " + voro_test::ShellQuote(dir.file("wait.sh")) + " </dev/null");
  const std::string& out = r.output;
  EXPECT_NE(out.find("tarrow: Connecting...\n"), std::string::npos) << out;
  const std::string said = "tarrow: could not log in to castellan at 127.0.0.1:" + std::to_string(port) + ": ";
  size_t count = 0;
  for (size_t at = out.find(said); at != std::string::npos; at = out.find(said, at + 1)) ++count;
  EXPECT_EQ(count, 1u) << out;
  EXPECT_NE(out.find("waited: 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("tarrow: Captioning"), std::string::npos) << out;
}

// The run stopped after the reader of its output went away, as `run.sh |
// tee log` and Ctrl-C (which ends tee too) or a `kill` of the script:
// its clean-up still runs to the end. Nothing of the run is left: no
// PostgreSQL, no castellan, no folder with its passwords and keys.
TEST(MainJob, StoppedWithItsOutputsReaderGoneItLeavesNothingBehind) {
  struct Case {
    const char* name;
    int signal;
    bool toGroup;  // the terminal's Ctrl-C reaches every process of the job
  } const kCases[] = {
      {"Ctrl-C", SIGINT, true},
      {"SIGTERM to the script", SIGTERM, false},
  };
  std::mt19937 rng(static_cast<unsigned>(::getpid()) + 2);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = MovedPorts(rng);
    env.emplace_back("VORO_BUILD_DIR", voro_test::MainJobBuildDir());
    env.emplace_back("VORO_RUN_ONCE", "1");
    PipedRun run(env);
    ASSERT_GT(run.pid(), 0);
    // castellan up: the database, the keys and the accounts exist by then.
    const bool up = run.readUntil("== castellan is up (pid ", std::chrono::seconds(180)) &&
                    run.readUntil(")", std::chrono::seconds(5));
    const std::string work = RestOfLine(run.output(), "Ctrl-C stops everything and removes ");
    const pid_t castellan = std::atoi(RestOfLine(run.output(), "== castellan is up (pid ").c_str());
    const pid_t postgres = work.empty() ? 0 : std::atoi(voro_test::ReadFile(work + "/pg/data/postmaster.pid").c_str());
    ASSERT_TRUE(up && !work.empty() && castellan > 0 && postgres > 0) << run.output();

    run.closeReader();
    ::kill(c.toGroup ? -run.pid() : run.pid(), c.signal);
    const int status = run.waitExit(std::chrono::seconds(60));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << (status != -1 && WIFSIGNALED(status) ? " (signal)" : "");
    EXPECT_FALSE(std::filesystem::exists(work)) << work;
    EXPECT_FALSE(Alive(postgres)) << "PostgreSQL " << postgres << " still runs";
    EXPECT_FALSE(Alive(castellan)) << "castellan " << castellan << " still runs";
    // What a failed clean-up left: stopped here, so that the next case and
    // the machine go on.
    if (Alive(postgres)) ::kill(postgres, SIGQUIT);
    if (Alive(castellan)) ::kill(castellan, SIGKILL);
    for (int i = 0; i < 200 && Alive(postgres); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
  }
}

}  // namespace
