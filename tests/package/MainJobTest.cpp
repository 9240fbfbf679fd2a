// The main job as a user runs it: scripts/run.sh with VORO_RUN_ONCE=1 on
// this tree's programs, every port it offers to move moved away from its
// default. tarrow must reach castellan's TLS port where the run put it,
// hold caption control before the speech starts, and the run must pass on
// its own check, showing the script beside the captions.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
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

}  // namespace
