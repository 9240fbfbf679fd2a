// The relay outlives a restart of castellan: it reconnects by itself, keeps
// its client, and the requests the client sent meanwhile reach the new
// castellan in the order they were sent.
#include <gtest/gtest.h>

#include <string>

#include "HeartbeatNetMessage.h"
#include "RelayFixture.h"
#include "VersionQueryNetMessage.h"

namespace ferryman_test {
namespace {

using e2e_test::Role;

class RelayRestart : public RelayTest {};

TEST_F(RelayRestart, ReconnectsAndDeliversTheQueueInOrder) {
  Ticket t;
  auto& enc = LoggedIn("enc1", Role::kEncoder, &t);
  std::optional<voro_standins::Received> answer;
  auto peer = Present(t.clientId, t.bytes, &answer);
  ASSERT_EQ(ResponseCode(answer), DavAde::ReturnCode::lOK);
  ASSERT_TRUE(server.process.WaitForOutput("Client " + std::to_string(enc.id()) + " now attached", 10));

  ASSERT_NE(server.Stop(), -1) << "castellan ended";
  ASSERT_TRUE(WaitRelayOutput("Lost connection to CS!", 10));
  const char* const kVersions[] = {"v-one", "v-two", "v-three"};
  for (const char* v : kVersions) {
    DavAde::VersionQueryNetMessage q("restart-test", v);
    q.ChangeSenderID(t.clientId);
    ASSERT_TRUE(peer->link().Send(q));
  }
  ASSERT_TRUE(WaitRelayOutput("messages queued", 10));

  std::string err;
  ASSERT_TRUE(server.Start("", false, "[Group]\nskip_standby = 1\n[Security]\nenable_argon2_passwords = 1\n", &err))
      << err;
  ASSERT_TRUE(WaitRelayOutput("sending relay port message", 30, 2)) << "the relay logged in again";
  ASSERT_TRUE(server.process.WaitForOutput("reported version restart-test v-three", 20));
  const std::string out = server.process.Output();
  const auto one = out.find("restart-test v-one");
  const auto two = out.find("restart-test v-two");
  const auto three = out.find("restart-test v-three");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  // The client kept its relay connection throughout.
  DavAde::HeartbeatNetMessage beat;
  beat.ChangeSenderID(t.clientId);
  EXPECT_TRUE(peer->link().Send(beat));
  EXPECT_FALSE(peer->WaitClosed(2));
}

}  // namespace
}  // namespace ferryman_test
