// ferryman's start-up and end, as the real binary: its exit statuses for
// broken settings and key files, the route table emptied at start, and the
// orderly end on SIGTERM.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "E2eFixture.h"
#include "FerrymanHarness.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

// Holds address:port (a TCP listener or a bound UDP socket) while it lives.
class PortHolder {
 public:
  PortHolder(const std::string& address, uint16_t port, int type) {
    _fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    _bOk = bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && (type != SOCK_STREAM || listen(_fd, 1) == 0);
  }
  ~PortHolder() { close(_fd); }
  bool ok() const { return _bOk; }

 private:
  int _fd = -1;
  bool _bOk = false;
};

enum class Hold { kNone, kTcp, kUdp };

class RelayStartup : public e2e_test::E2eTest {
 protected:
  RelayRun run;
};

TEST_F(RelayStartup, ExitStatusesForWhatItCannotStartWith) {
  const std::string good = run.ConfigFor(server, RelayAccount{});
  struct Case {
    const char* name;
    std::string config;
    const char* key;  // "good", "none" or "garbage"
    std::vector<std::string> args;
    int status;
    const char* line;
    Hold hold = Hold::kNone;  // a port another program holds first
  } const kCases[] = {
      {"version only", good, "good", {"-v"}, 0, "ferryman relay server"},
      {"help lists options and exit statuses", good, "good", {"--help"}, 0, "  255  a port is taken by another program"},
      {"-h names the options", good, "good", {"-h"}, 0, "  -f, --conf FILE    settings file"},
      {"unknown option", good, "good", {"--frobnicate"}, 2, "ferryman: unknown option or argument '--frobnicate'\nUsage: ferryman"},
      {"stray argument", good, "good", {"voro_rs.conf"}, 2, "unknown option or argument 'voro_rs.conf'"},
      {"option without its value", good, "good", {"-t"}, 2, "Usage: ferryman"},
      {"plain port taken", good, "good", {}, 255, ":9750 (TCP) is already in use by ", Hold::kTcp},
      {"audio port taken", good, "good", {}, 255, " (UDP) is already in use by ", Hold::kUdp},
      {"no log-in keys", "[Servers]\nprimary = 127.0.0.1\n", "good", {}, 255, "bad login information in conf file"},
      {"no configuration file at all", "", "good", {"-f", "missing.conf"}, 255, "bad login information"},
      {"plain port 80", good, "good", {"-t", "80"}, 1, "invalid tcp port option 80"},
      {"database refused", good + "[Database]\nport = 1\n", "good", {}, 1, "could not connect to database"},
      {"no pub.key", good, "none", {}, 1, "no public key file to access server"},
      {"pub.key without a key", good, "garbage", {}, 1, "RSA key read error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RelayRun r;
    r.WriteConfig(c.config);
    if (std::string(c.key) == "good") {
      ASSERT_TRUE(r.WritePublicKey(server));
    } else if (std::string(c.key) == "garbage") {
      voro_test::WriteFile(r.file("pub.key"), "-----BEGIN PUBLIC KEY-----\nxx\n");
    }
    std::unique_ptr<PortHolder> holder;
    if (c.hold != Hold::kNone) {
      const bool bTcp = c.hold == Hold::kTcp;
      // The settings are those of `run`: its address and ports.
      holder = std::make_unique<PortHolder>(run.address(), bTcp ? run.tcpPort() : run.rtpBase() + 4,
                                            bTcp ? SOCK_STREAM : SOCK_DGRAM);
      ASSERT_TRUE(holder->ok());
    }
    ASSERT_TRUE(r.Start(c.args));
    // None of these may need a signal to end.
    EXPECT_EQ(r.process().WaitExit(30), c.status);
    EXPECT_NE(r.Output().find(c.line), std::string::npos) << r.Output();
    if (c.hold == Hold::kUdp) {
      EXPECT_NE(r.Output().find(run.address() + ":" + std::to_string(run.rtpBase() + 4) + " (UDP)"), std::string::npos)
          << r.Output();
    }
  }
}

TEST_F(RelayStartup, EmptiesItsRouteTableAndEndsOnSigterm) {
  ASSERT_TRUE(Exec("INSERT INTO iopatch VALUES (1, 2, 160), (3, 4, 64)"));
  ASSERT_TRUE(run.WritePublicKey(server));
  run.WriteConfig(run.ConfigFor(server, RelayAccount{}));
  uint32_t id = 0;
  std::string err;
  ASSERT_TRUE(run.StartAndLogIn(server, &id, &err)) << err;
  EXPECT_EQ(Sql("SELECT count(*) FROM iopatch"), "0");
  EXPECT_NE(run.Output().find("Cancelled 0 client connections"), std::string::npos) << "the first log-in is fresh";
  EXPECT_EQ(run.Output().find("relay1-pw"), std::string::npos) << "no password in the log";
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_NE(run.Output().find("Cleaning up main method"), std::string::npos);
}

// A second relay started by mistake on a running one's settings ends on the
// taken port, names the relay that holds it, and leaves its routes alone.
TEST_F(RelayStartup, ASecondRelayOnTheSamePortsLeavesTheRunningRelaysRoutes) {
  const std::string config = run.ConfigFor(server, RelayAccount{});
  ASSERT_TRUE(run.WritePublicKey(server));
  run.WriteConfig(config);
  std::string err;
  ASSERT_TRUE(run.StartAndLogIn(server, nullptr, &err)) << err;
  ASSERT_TRUE(Exec("INSERT INTO iopatch VALUES (1, 2, 160), (3, 4, 64), (5, 6, 160), (7, 8, 64), (9, 10, 160)"));
  // A listener on the same port of another address is not the one in the way.
  std::string other = run.address();
  other.back() = other.back() == '9' ? '8' : static_cast<char>(other.back() + 1);
  PortHolder elsewhere(other, run.tcpPort(), SOCK_STREAM);
  ASSERT_TRUE(elsewhere.ok()) << other;

  RelayRun second;
  ASSERT_TRUE(second.WritePublicKey(server));
  second.WriteConfig(config);
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.process().WaitExit(30), 255);
  const std::string holder = "(TCP) is already in use by ferryman (pid " + std::to_string(run.process().pid()) + ")";
  EXPECT_NE(second.Output().find(holder), std::string::npos) << second.Output();
  EXPECT_EQ(Sql("SELECT count(*) FROM iopatch"), "5");
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
}  // namespace ferryman_test
