// ferryman's start-up and end, as the real binary: its exit statuses for
// broken settings and key files, the route table emptied at start, and the
// orderly end on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "E2eFixture.h"
#include "FerrymanHarness.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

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
  } const kCases[] = {
      {"version only", good, "good", {"-v"}, 0, "ferryman relay server"},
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
    ASSERT_TRUE(r.Start(c.args));
    EXPECT_EQ(r.process().WaitExit(30), c.status);
    EXPECT_NE(r.Output().find(c.line), std::string::npos) << r.Output();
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

}  // namespace
}  // namespace ferryman_test
