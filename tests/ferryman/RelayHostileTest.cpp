// Hostile input against the real binary: broken frames, a flood of random
// bytes before log-in and thousands of idle connections. After each the
// relay still admits a fresh client, and its resident memory comes back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RelayFixture.h"

namespace ferryman_test {
namespace {

using Clock = std::chrono::steady_clock;
using e2e_test::Role;

class RelayHostile : public RelayTest {
 protected:
  // A fresh client is admitted at once.
  void ExpectServing(const std::string& name) {
    Ticket t;
    LoggedIn(name, Role::kEncoder, &t);
    std::optional<voro_standins::Received> answer;
    auto peer = Present(t.clientId, t.bytes, &answer);
    EXPECT_EQ(ResponseCode(answer), DavAde::ReturnCode::lOK) << name;
    clients.pop_back();
  }
};

int ConnectFrom(const std::string& source, const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(RelayHostile, BrokenFramesAndFloodsLeaveOthersServed) {
  std::mt19937 rng(42);
  std::string random(10 * 1024 * 1024, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string bytes;
    bool closedSoon;  // the relay ends the connection within seconds
  } const kCases[] = {
      {"a frame that promises 509 bytes and brings 20", std::string("\xff") + std::string(20, 'x'), false},
      {"length byte 0", std::string("\x00\x13\x01\x02", 4), true},
      {"frames too short for a header", std::string("\x01x\x02xyz\x04xxxxxxx"), false},
      {"10 MB of random bytes before log-in", random, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RelayPeer hostile;
    ASSERT_TRUE(hostile.Connect(run.address(), run.tcpPort()));
    // A writer of its own: the relay may stop reading long before 10 MB.
    std::thread writer([&] { (void)hostile.Send(c.bytes); });
    if (c.closedSoon) {
      EXPECT_TRUE(hostile.WaitClosed(15));
    }
    ExpectServing(++n % 2 ? "enc1" : "enc2");
    hostile.link().Shutdown();
    writer.join();
  }
}

TEST_F(RelayHostile, TwoThousandIdleConnectionsComeAndGo) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, 2100u) << "the test needs 2,100 descriptors";
  const long before = ResidentKiB(run.process().pid());
  std::vector<int> fds;
  // 99 connections per source address fit the per-address limit.
  for (int i = 0; i < 2000; ++i) {
    const std::string source = "127.0.100." + std::to_string(i / 90 + 1);
    const int fd = ConnectFrom(source, run.address(), run.tcpPort());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  ASSERT_TRUE(WaitRelayOutput("New client request received from 127.0.100.23", 20));
  ExpectServing("enc1");
  const long peak = ResidentKiB(run.process().pid());
  // All are dropped by the 15-second limit.
  ASSERT_TRUE(WaitRelayOutput("Dropping client that has sent no login ticket", 30, 2000));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  long after = ResidentKiB(run.process().pid());
  while (after > before + 4096 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = ResidentKiB(run.process().pid());
  }
  for (int fd : fds) close(fd);
  ExpectServing("enc2");
  std::printf("resident memory: %ld KiB before, %ld KiB with 2000 connections, %ld KiB after\n", before, peak, after);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine: only the normal
  // build can show the memory coming back.
  (void)after;
#else
  EXPECT_LE(after, before + 4096);
#endif
}

}  // namespace
}  // namespace ferryman_test
