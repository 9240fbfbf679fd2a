// castellan as a member of its cluster: what its datagrams carry, and a
// server that stands by while another one is master.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CastellanHarness.h"

namespace castellan_test {
namespace {

constexpr uint16_t kClusterPort = 4803;

class UdpListener {
 public:
  explicit UdpListener(const std::string& address) {
    _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kClusterPort);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    _bOk = bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~UdpListener() { close(_fd); }
  bool ok() const { return _bOk; }
  // One datagram, or empty after `ms` without one.
  std::string Receive(int ms) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buf[1024];
    const ssize_t n = recv(_fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int _fd = -1;
  bool _bOk = false;
};

TEST(CastellanCluster, DatagramsCarryTheLowBitsOfThePriorityToEveryPeerUpToTheFirstGap) {
  const std::string peers[] = {UniqueLoopbackAddress(), UniqueLoopbackAddress(), UniqueLoopbackAddress(),
                               UniqueLoopbackAddress()};
  UdpListener peer0(peers[0]);
  UdpListener peer1(peers[1]);
  UdpListener peer3(peers[3]);
  ASSERT_TRUE(peer0.ok() && peer1.ok() && peer3.ok());
  RunningServer s;
  std::string err;
  ASSERT_TRUE(s.Start("cluster_datagrams", false,
                      "[Group]\npriority = 300\n[Peers]\npeer0 = " + peers[0] + "\npeer1 = " + peers[1] +
                          "\npeer3 = " + peers[3] + "\n",
                      &err))
      << err;
  EXPECT_NE(s.process.Output().find("group priority is 300\n"), std::string::npos);
  for (UdpListener* peer : {&peer0, &peer1}) {
    const std::string d = peer->Receive(10000);
    ASSERT_EQ(d.size(), 9u) << voro_test::Hex(d);
    EXPECT_EQ(static_cast<uint8_t>(d[0]), 1);   // version
    EXPECT_EQ(static_cast<uint8_t>(d[1]), 44);  // 300 & 0xff
    EXPECT_EQ(static_cast<uint8_t>(d[2]), 2);   // takeover: no skip_standby
  }
  // Each announcement goes to every configured peer at once; peer3 is not one.
  EXPECT_EQ(peer1.Receive(3000).size(), 9u);
  EXPECT_EQ(peer3.Receive(0), "");
  EXPECT_EQ(s.Stop(), 1);
}

TEST(CastellanCluster, StandbyServerRefusesConnectionsWhileAnotherIsMaster) {
  RunningServer master;
  RunningServer standby;
  master.ep.address = UniqueLoopbackAddress();
  standby.ep.address = UniqueLoopbackAddress();
  std::string err;
  ASSERT_TRUE(master.Start("cluster_master", false,
                           "[Group]\npriority = 200\nskip_standby = 1\n[Peers]\npeer0 = " + standby.ep.address + "\n",
                           &err))
      << err;
  ASSERT_TRUE(standby.Start("cluster_standby", false, "[Group]\npriority = 100\n[Peers]\npeer0 = " +
                                                          master.ep.address + "\n",
                            &err))
      << err;
  ASSERT_TRUE(standby.process.WaitForOutput("Spread state transitioned to backup\n", 30)) << standby.process.Output();

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i));
    // The operating system accepts; the server closes at once and sends nothing.
    const int fd = ConnectTcp(standby.ep.address, standby.ep.plainPort);
    ASSERT_GE(fd, 0);
    ReadOutcome r = ReadBytes(fd, 1, 10);
    close(fd);
    EXPECT_TRUE(r.bClosed);
    EXPECT_EQ(r.bytes, "");
  }
  EXPECT_TRUE(standby.process.WaitForOutput("standby, not accepting connection from ", 10, 2))
      << standby.process.Output();
  EXPECT_EQ(CountOf(standby.process.Output(), "Promoted to Master/Active state"), 0);

  const int fd = ConnectTcp(master.ep.address, master.ep.plainPort);
  ASSERT_GE(fd, 0);
  ReadOutcome r = ReadBytes(fd, 1, 10);
  close(fd);
  auto frame = ParseFrame(r.bytes);
  ASSERT_TRUE(frame) << "the master challenges";
  EXPECT_TRUE(ChallengeNumber(*frame));
  EXPECT_EQ(standby.Stop(), 1);
  EXPECT_EQ(master.Stop(), 1);
}

}  // namespace
}  // namespace castellan_test
