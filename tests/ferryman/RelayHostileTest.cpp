// Hostile input against the real binary: broken frames, a flood of random
// bytes before log-in, thousands of idle connections and a member that stops
// reading while captions pour in for it. After each the relay still admits a
// fresh client, and its resident memory comes back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AccessControlNetMessage.h"
#include "CaptionNetMessage.h"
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
  bool WaitMemoryBack(long before, int seconds, long* after) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    *after = ResidentKiB(run.process().pid());
    while (*after > before + 4096 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      *after = ResidentKiB(run.process().pid());
    }
    return *after <= before + 4096;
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
  long after = 0;
  (void)WaitMemoryBack(before, 10, &after);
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

// A captioner joins the access code, then never reads again (a receive
// buffer of 4 KiB) while its encoder sends feedback at 1 MB/s, below the
// input limit. The relay drops the stalled member once its socket is full,
// admits others meanwhile, and keeps no backlog for it.
TEST_F(RelayHostile, AMemberThatStopsReadingIsDroppedAndOthersServed) {
  Ticket encTicket, slowTicket;
  LoggedIn("enc1", Role::kEncoder, &encTicket);
  LoggedIn("cap1", Role::kCaptioner, &slowTicket);
  ASSERT_FALSE(HasFailure());
  std::optional<voro_standins::Received> answer;
  auto enc = Present(encTicket.clientId, encTicket.bytes, &answer);
  ASSERT_EQ(ResponseCode(answer), DavAde::ReturnCode::lOK);

  const int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(slow, 0);
  const int small = 4096;
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(run.tcpPort());
  inet_pton(AF_INET, run.address().c_str(), &to.sin_addr);
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto sendAll = [slow](const std::string& bytes) {
    return send(slow, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  ASSERT_TRUE(sendAll(RelayConnectFrame(slowTicket.clientId, slowTicket.bytes)));
  const std::string slowId = std::to_string(slowTicket.clientId);
  ASSERT_TRUE(WaitRelayOutput("authenticated ticket for client " + slowId, 10));
  DavAde::AccessControlNetMessage join("cap1", "", e2e_test::kCompany, e2e_test::kCode);
  join.ChangeSenderID(slowTicket.clientId);
  std::string frame;
  join.GetSendBuffer(true, frame);
  ASSERT_TRUE(sendAll(frame));
  const std::string link = " WHERE clientfrom = " + std::to_string(encTicket.clientId) + " AND clientto = " + slowId;
  ASSERT_TRUE(WaitSql("SELECT count(*) > 0 FROM currentlink" + link, "t", 10));
  ASSERT_TRUE(WaitSql("SELECT count(*) > 0 FROM iopatch" + link, "t", 10));
  const long before = ResidentKiB(run.process().pid());

  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::mutex m;
  std::condition_variable wake;
  std::thread flood([&] {
    const std::string text(200, 'c');
    auto next = Clock::now();
    while (!stop) {
      for (int i = 0; i < 50 && !stop; ++i) {
        DavAde::CaptionNetMessage feedback(true, text.data(), static_cast<int>(text.size()));
        feedback.ChangeSenderID(encTicket.clientId);
        if (!enc->link().Send(feedback)) return;
        sent += static_cast<long>(text.size());
      }
      // About 1 MB/s: 10 KB every 10 ms.
      next += std::chrono::milliseconds(10);
      std::unique_lock<std::mutex> lock(m);
      wake.wait_until(lock, next, [&] { return stop.load(); });
    }
  });
  ExpectServing("enc2");
  const bool dropped = WaitRelayOutput("removing socket for client " + slowId + ",", 20);
  ExpectServing("enc2");
  stop = true;
  wake.notify_all();
  flood.join();
  close(slow);
  EXPECT_TRUE(dropped) << "the stalled member is still kept after " << sent << " caption bytes";
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM currentlink" + link, "0", 10)) << "castellan heard of the loss";
  enc.reset();
  long after = 0;
  const bool back = WaitMemoryBack(before, 10, &after);
  std::printf("resident memory: %ld KiB before, %ld KiB after %ld caption bytes\n", before, after, sent.load());
#if defined(__SANITIZE_ADDRESS__)
  (void)back;
#else
  EXPECT_TRUE(back);
#endif
}

}  // namespace
}  // namespace ferryman_test
