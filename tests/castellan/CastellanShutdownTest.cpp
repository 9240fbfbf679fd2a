// Shutting castellan down by signal: the exit value, the lines of every
// thread's end, and a server held in its bind retry.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CastellanHarness.h"

namespace castellan_test {
namespace {

struct StopCase {
  const char* name;
  int signal;
  bool bWithTls;
  int workers;
};

TEST(CastellanShutdown, SignalStopsEveryThreadInOrderAndExitsWithZero) {
  const StopCase kCases[] = {
      {"SIGTERM, TLS, three workers", SIGTERM, true, 3},
      {"SIGINT, plain only, one worker", SIGINT, false, 1},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunningServer s;
    std::string err;
    ASSERT_TRUE(s.Start("shutdown_" + std::to_string(n++), c.bWithTls,
                        "[Group]\nskip_standby = 1\n[General]\nmessage_worker_threads = " +
                            std::to_string(c.workers) + "\n",
                        &err))
        << err;
    // A connected client does not hold the shut-down up.
    const int fd = ConnectTcp(s.ep.address, s.ep.plainPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(s.process.WaitForOutput("New client request received", 10));
    s.process.Signal(c.signal);
    EXPECT_EQ(s.process.WaitExit(30), 0);
    close(fd);
    const std::string out = s.process.Output();
    const std::vector<std::string> inOrder = {
        "Stopping heartbeat thread\n",
        "All local threads closed, moving to DBLog\n",
        "DB Log shutdown complete\n",
        "Cleaning up main method\n",
        "signal handler thread joined\n",
    };
    size_t at = 0;
    for (const auto& line : inOrder) {
      const size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << out;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(CountOf(out, "Heartbeat thread closing\n"), 1) << out;
    EXPECT_EQ(CountOf(out, "Accept thread Plain closing\n"), 1) << out;
    EXPECT_EQ(CountOf(out, "Accept thread SSL closing\n"), c.bWithTls ? 1 : 0) << out;
    EXPECT_EQ(CountOf(out, "Waiting for join on message answer thread\n"), c.workers) << out;
    for (int w = 0; w < c.workers; ++w) {
      EXPECT_EQ(CountOf(out, "Message answer worker thread " + std::to_string(w) + " closing\n"), 1) << out;
    }
    EXPECT_EQ(CountOf(out, "did not close before timeout"), 0) << out;
    EXPECT_EQ(CountOf(out, "FATAL"), 0) << out;
  }
}

// Holds a TCP listener, or a bound UDP socket, on address:port for as long as it lives.
class PortHolder {
 public:
  PortHolder(const std::string& address, uint16_t port, int type = SOCK_STREAM) {
    _fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    _bOk = bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && (type != SOCK_STREAM || listen(_fd, 1) == 0);
  }
  ~PortHolder() {
    if (_fd >= 0) close(_fd);
  }
  bool ok() const { return _bOk; }

 private:
  int _fd = -1;
  bool _bOk = false;
};

// A free UDP port on the address (the TCP helper's port may be taken for UDP).
uint16_t FreeUdpPortOn(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

enum class Taken { kPlain, kTls, kCluster };

TEST(CastellanShutdown, APortInUseEndsStartUpAtOnceNamingAddressAndPort) {
  const std::pair<const char*, Taken> kCases[] = {
      {"plain port", Taken::kPlain}, {"TLS port", Taken::kTls}, {"cluster port", Taken::kCluster}};
  int n = 0;
  for (const auto& [name, taken] : kCases) {
    SCOPED_TRACE(name);
    std::string err;
    auto db = ServerDatabase::Create("port_taken_" + std::to_string(n++), &err);
    ASSERT_TRUE(db) << err;
    ServerEndpoints ep;
    ep.address = UniqueLoopbackAddress();
    ep.plainPort = FreePortOn(ep.address);
    ep.tlsPort = FreePortOn(ep.address);
    const uint16_t clusterPort = FreeUdpPortOn(ep.address);
    ASSERT_NE(clusterPort, 0);
    const uint16_t heldPort = taken == Taken::kPlain ? ep.plainPort : taken == Taken::kTls ? ep.tlsPort : clusterPort;
    PortHolder holder(ep.address, heldPort, taken == Taken::kCluster ? SOCK_DGRAM : SOCK_STREAM);
    ASSERT_TRUE(holder.ok());
    ServerFiles files;
    ASSERT_TRUE(files.WriteRsaKey());
    ASSERT_TRUE(files.WriteCertificate("tls"));
    files.WriteConfig(ConfigText(*db, ep, "[Group]\nskip_standby = 1\n[Ports]\ncluster = " + std::to_string(clusterPort) + "\n"));
    CastellanProcess p;
    ASSERT_TRUE(p.Start(files.dir(), {"-d"}));
    // No signal: the process must end by itself.
    EXPECT_EQ(p.WaitExit(60), 255) << p.Output();
    const std::string where = ep.address + ":" + std::to_string(heldPort);
    EXPECT_NE(p.Output().find(where + (taken == Taken::kCluster ? " (UDP) is already in use" : " is already in use")),
              std::string::npos)
        << p.Output();
    // The program that holds it, this test, is named.
    if (taken != Taken::kCluster) {
      EXPECT_NE(p.Output().find(" is already in use by "), std::string::npos) << p.Output();
      EXPECT_NE(p.Output().find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << p.Output();
    }
    EXPECT_EQ(CountOf(p.Output(), "Heartbeat thread created"), 0) << p.Output();
  }
}

// Started in a folder without its settings file: it says so, on standard
// error too, before it goes on with every default.
TEST(CastellanShutdown, WithoutItsSettingsFileItSaysSo) {
  ServerFiles files;
  ASSERT_TRUE(files.WriteRsaKey());
  CastellanProcess p;
  ASSERT_TRUE(p.Start(files.dir(), {"-d"}));
  EXPECT_TRUE(p.WaitForOutput(
      "castellan: voro_cs.conf cannot be read in the working folder (No such file or directory); every setting "
      "takes its default\n",
      30))
      << p.Output();
  p.Signal(SIGTERM);
  (void)p.WaitExit(30);
}

TEST(CastellanShutdown, AnAddressNotYetUpIsRetriedAndASignalEndsTheRetry) {
  ServerFiles files;
  ASSERT_TRUE(files.WriteRsaKey());
  // TEST-NET-1: on no interface of this machine.
  files.WriteConfig("[Bind]\naddress = 192.0.2.1\n[Ports]\ntcp = 9736\n");
  CastellanProcess p;
  ASSERT_TRUE(p.Start(files.dir(), {"-d"}));
  ASSERT_TRUE(p.WaitForOutput("Error: Couldn't bind server. Cannot assign requested address\n", 30)) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(30), 0) << p.Output();
  EXPECT_EQ(CountOf(p.Output(), "Heartbeat thread created"), 0);
}

}  // namespace
}  // namespace castellan_test
