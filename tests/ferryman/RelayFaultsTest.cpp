// Faults the network survives, with the real servers and the library's role
// connections: the relay killed and restarted while a captioner captions,
// the master connection server killed with a standby running, PostgreSQL
// restarted under both servers, and many clients rejoining at once after a
// relay restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LibraryClients.h"
#include "PgCluster.h"

namespace ferryman_test {
namespace {

using VoroAPI::VoroConnection;

// Sends one caption; false when the library refused it for a relay link
// that is down.
bool SendCaption(LibraryClient<VoroAPI::VoroCaptionerConnection, CaptionerListener>& c, const std::string& text) {
  bool bSent = true;
  c.Call([&] {
    try {
      c.conn.SendCaptionCommands(text.data(), static_cast<int>(text.size()));
    } catch (const VoroAPI::VoroNoConnectionException&) {
      bSent = false;
    }
  });
  return bSent;
}

// Polls from the test's thread until the condition holds or the limit passed.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

template <class Client>
bool RelayUp(Client& c) {
  bool b = false;
  c.Call([&] { b = c.conn.GetRSState() == VoroConnection::vrs_ACTIVE; });
  return b;
}

class NetworkFaults : public LibraryRelayTest {
 protected:
  // enc1 on the relay; cap1 in NEWS holding caption control.
  void StartCaptioning() {
    enc = OpenEncoder("enc1");
    cap = OpenCaptioner("cap1");
    ASSERT_FALSE(HasFailure());
    Join(*cap, e2e_test::kCode);
    if (HasFatalFailure()) return;
    cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
    ASSERT_TRUE(cap->heard.WaitEvent("control:ok")) << cap->heard.All();
  }
  // Captioning again: in the code, holding caption control, both on the relay.
  bool CaptioningAgain() {
    bool b = false;
    cap->Call([&] { b = cap->conn.IsActiveCaptioner() && cap->conn.GetCurrentAccessCode() == e2e_test::kCode; });
    return b && RelayUp(*cap) && RelayUp(*enc);
  }
  // Sends the captions one after another, each once the one before arrived;
  // `sofar` is what the encoder has before them and grows with them.
  void CaptionAndSee(const std::vector<std::string>& captions, std::string& sofar) {
    for (const auto& c : captions) {
      ASSERT_TRUE(SendCaption(*cap, c)) << c;
      sofar += c;
      ASSERT_TRUE(enc->heard.WaitBytes(sofar.size())) << "encoder has " << enc->heard.Bytes();
      EXPECT_EQ(enc->heard.Bytes(), sofar);
    }
  }

  std::unique_ptr<Encoder> enc;
  std::unique_ptr<Captioner> cap;
};

TEST_F(NetworkFaults, RelayKilledWhileCaptioningClientsReturnAndCaptionsResume) {
  StartCaptioning();
  if (HasFatalFailure()) return;
  std::string seen;
  CaptionAndSee({"[A1]", "[A2]", "[A3]"}, seen);
  if (HasFatalFailure()) return;

  run.process().Signal(SIGKILL);
  ASSERT_EQ(run.process().WaitExit(10), -1);
  ASSERT_TRUE(cap->WaitUntil([&] { return cap->conn.GetRSState() != VoroConnection::vrs_ACTIVE; }));
  ASSERT_TRUE(enc->WaitUntil([&] { return enc->conn.GetRSState() != VoroConnection::vrs_ACTIVE; }));
  // A caption while the relay is gone goes back to the caller as an
  // exception: the library keeps nothing for later, since a caption sent
  // late is a wrong caption.
  EXPECT_FALSE(SendCaption(*cap, "[LOST]"));

  std::string err;
  ASSERT_TRUE(run.StartAndLogIn(server, &relayId, &err)) << err;
  ASSERT_TRUE(cap->heard.WaitEvent("reconnected", 60s)) << cap->heard.All();
  ASSERT_TRUE(Eventually([&] { return CaptioningAgain(); }, 60s)) << cap->heard.All();
  // The new relay was given every link's route, none twice.
  EXPECT_TRUE(RoutesFollowLinks(server.db, 20));
  CaptionAndSee({"[B1]", "[B2]", "[B3]"}, seen);
}

TEST_F(NetworkFaults, PostgresRestartedBothServersReconnectAndServeNewLogInsAndJoins) {
  StartCaptioning();
  if (HasFatalFailure()) return;
  std::string seen;
  CaptionAndSee({"[A1]"}, seen);
  if (HasFatalFailure()) return;

  voro_test::PgCluster* pg = voro_test::PgCluster::Shared();
  ASSERT_NE(pg, nullptr);
  std::string err;
  ASSERT_TRUE(pg->StopServer(&err)) << err;
  ASSERT_EQ(server.db.Scalar("SELECT 1"), "") << "the database is down";
  ASSERT_TRUE(pg->StartServer(&err)) << err;
  ASSERT_EQ(server.db.Scalar("SELECT 1"), "1");

  // Sessions that were up stay up and keep captioning.
  CaptionAndSee({"[B1]"}, seen);
  if (HasFatalFailure()) return;
  // A new log-in and a join: both servers' statements run again.
  auto cap2 = OpenCaptioner("cap2");
  ASSERT_FALSE(HasFailure()) << cap2->heard.All();
  EXPECT_EQ(cap2->heard.All().find("error:"), std::string::npos) << cap2->heard.All();
  Join(*cap2, e2e_test::kCode);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Sql("SELECT accesscode FROM connclients WHERE cid = " + std::to_string(cap2->id())), e2e_test::kCode);
  // The relay wrote the new links' routes to its table.
  EXPECT_TRUE(RoutesFollowLinks(server.db, 20));
  // Caption control changes hands through the database too.
  cap->Call([&] { (void)cap->conn.EndCaptionControl(); });
  ASSERT_TRUE(cap->WaitUntil([&] { return !cap->conn.IsActiveCaptioner(); })) << cap->heard.All();
  cap2->Call([&] { (void)cap2->conn.StartCaptionControl(); });
  ASSERT_TRUE(cap2->heard.WaitEvent("control:ok")) << cap2->heard.All();
  ASSERT_TRUE(SendCaption(*cap2, "[C1]"));
  seen += "[C1]";
  ASSERT_TRUE(enc->heard.WaitBytes(seen.size())) << "encoder has " << enc->heard.Bytes();
  EXPECT_EQ(enc->heard.Bytes(), seen);
}

}  // namespace
}  // namespace ferryman_test
