// conf/voro_rs.conf.example: ferryman's own reader takes every setting it
// shows at ferryman's defaults, and ferryman starts from it on loopback and
// logs in to a real castellan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigFile.h"
#include "E2eFixture.h"
#include "ExampleText.h"
#include "FerrymanHarness.h"
#include "RelaySettings.h"
#include "ServerLog.h"

namespace package_test {
namespace {

struct Outcome {
  int status = -1;
  ferryman::RelaySettings settings;
};

Outcome Read(const std::string& text) {
  voro_test::TempDir dir;
  voro_test::WriteFile(dir.file("voro_rs.conf"), text);
  std::string name = "ferryman";
  char* argv[] = {name.data(), nullptr};
  Outcome out;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(setupLogging(true, dir.path() + "/"));
  const ferryman::RelayOptions options = ferryman::ParseRelayOptions(1, argv);
  out.status = ferryman::ReadRelaySettings(ConfigFile(dir.file("voro_rs.conf")), options, out.settings);
  closeLog();
  (void)testing::internal::GetCapturedStdout();
  return out;
}

void ExpectDefaults(const ferryman::RelaySettings& s) {
  const ferryman::RelaySettings d;
  // The client port is one the example fills: castellan's example keeps
  // 9736 and 9738, and both servers may share a host.
  EXPECT_EQ(s.msg_port, 9750);
  EXPECT_NE(d.msg_port, 9750);
  EXPECT_EQ(s.ssl_msg_port, 0);
  EXPECT_EQ(s.rtp_listen_port[0], ferryman::kDefaultRtpBasePort);
  EXPECT_EQ(s.rtp_listen_port[5], ferryman::kDefaultRtpBasePort + 10);
  EXPECT_EQ(s.sBindDev, d.sBindDev);
  EXPECT_EQ(s.sBindAddr, d.sBindAddr);
  EXPECT_EQ(s.sRequestedListenAddr, d.sRequestedListenAddr);
  EXPECT_EQ(s.cs_port, d.cs_port);
  EXPECT_EQ(s.bCS_ssl, d.bCS_ssl);
  EXPECT_EQ(s.nMaxTimeAwayFromCS, d.nMaxTimeAwayFromCS);
  EXPECT_EQ(s.bFecEnable, d.bFecEnable);
  EXPECT_EQ(s.bArchiveEnable, d.bArchiveEnable);
  EXPECT_EQ(s.bBroadcastPlusServer, d.bBroadcastPlusServer);
  EXPECT_EQ(s.database.host, d.database.host);
  EXPECT_EQ(s.database.port, d.database.port);
  EXPECT_EQ(s.database.dbname, d.database.dbname);
  EXPECT_EQ(s.database.user, d.database.user);
  EXPECT_EQ(s.database.password, d.database.password);
  EXPECT_EQ(s.nOpenFileLimit, d.nOpenFileLimit);
  EXPECT_EQ(s.nClockRate, d.nClockRate);
  // The two settings a site must give, as the example fills them.
  EXPECT_EQ(s.sMyName, "relay1");
  EXPECT_EQ(s.serverQ, std::deque<std::string>{"127.0.0.1"});
}

TEST(FerrymanExample, EveryDefaultItShowsIsFerrymansOwn) {
  const std::string text = ExampleFile("voro_rs.conf.example");
  ASSERT_FALSE(text.empty());
  EXPECT_GE(DefaultsShown(text, ';'), 15);
  for (const std::string& t : {text, WithDefaultsShown(text, ';')}) {
    const Outcome o = Read(t);
    EXPECT_EQ(o.status, 0);
    ExpectDefaults(o.settings);
  }
}

class FerrymanExampleRun : public e2e_test::E2eTest {
 protected:
  ferryman_test::RelayRun run;
};

TEST_F(FerrymanExampleRun, FerrymanStartsFromItOnLoopbackAndLogsIn) {
  ASSERT_TRUE(run.WritePublicKey(server));
  // What a site fills in comes last; a later line wins over an earlier one.
  run.WriteConfig(WithDefaultsShown(ExampleFile("voro_rs.conf.example"), ';') +
                  run.ConfigFor(server, ferryman_test::RelayAccount{}));
  uint32_t id = 0;
  std::string err;
  ASSERT_TRUE(run.StartAndLogIn(server, &id, &err)) << err << run.Output();
  EXPECT_EQ(run.Stop(), 0) << run.Output();
}

}  // namespace
}  // namespace package_test
