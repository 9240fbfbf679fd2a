// The relay outlives a restart of castellan, with the client library's
// connections as its clients: it reconnects by itself and keeps them, the
// requests a captioner sent meanwhile reach the new castellan in the order
// they were sent and are answered, and captioning goes on over the relay
// once it rejoins.
#include <gtest/gtest.h>

#include <string>

#include "LibraryClients.h"
#include "NetMessageType.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

using DavAde::NetMessageType;

class RelayRestart : public LibraryRelayTest {};

TEST_F(RelayRestart, ReconnectsKeepsItsClientsAndDeliversTheQueueInOrder) {
  auto enc = OpenEncoder("enc1");
  auto cap = OpenCaptioner("cap1");
  ASSERT_FALSE(HasFailure());
  Join(*cap, e2e_test::kCode);
  ASSERT_FALSE(HasFailure());
  cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
  ASSERT_TRUE(cap->heard.WaitEvent("control:ok")) << cap->heard.All();
  ASSERT_TRUE(server.process.WaitForOutput("Client " + std::to_string(cap->id()) + " now attached", 10));

  ASSERT_NE(server.Stop(), -1) << "castellan ended";
  ASSERT_TRUE(WaitRelayOutput("Lost connection to CS!", 10));
  // Requests the relay must hold until castellan is back: three version
  // reports and, between them, the captioner leaving the access code.
  auto isLeaveAnswer = [&](const Arrival& r) {
    return r.type == NetMessageType::lACC_RESP && r.text == VoroAPI::VoroConnection::kDefaultChatAC;
  };
  const int leaves = cap->conn.arrivals.Count(isLeaveAnswer);
  cap->Call([&] {
    for (const char* v : {"v-one", "v-two"}) {
      cap->conn.SetVersionStr("restart-test", v);
      cap->conn.SendVersionQuery();
    }
    cap->conn.ChangeAccessCode(VoroAPI::VoroConnection::kDefaultChatAC);
    cap->conn.SetVersionStr("restart-test", "v-three");
    cap->conn.SendVersionQuery();
  });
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
  ASSERT_TRUE(cap->conn.arrivals.WaitCount(isLeaveAnswer, leaves + 1, 20s)) << "the queued request was answered";
  for (const auto& r : cap->conn.arrivals.All()) {
    if (isLeaveAnswer(r)) {
      EXPECT_EQ(r.dest, cap->id());
    }
  }

  // The clients kept their relay sessions throughout: no reconnection, and
  // captioning goes on.
  for (Heard* h : {&enc->heard, &cap->heard}) {
    EXPECT_EQ(h->Count("connected:ok"), 1) << h->All();
    EXPECT_EQ(h->Count("reconnected"), 0) << h->All();
  }
  bool bActive = false;
  cap->Call([&] { bActive = cap->conn.GetRSState() == VoroAPI::VoroConnection::vrs_ACTIVE; });
  EXPECT_TRUE(bActive);
  Join(*cap, e2e_test::kCode);
  ASSERT_FALSE(HasFailure());
  const int controls = cap->heard.Count("control:ok");
  cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
  ASSERT_TRUE(cap->heard.WaitCount("control:ok", controls + 1)) << cap->heard.All();
  ASSERT_TRUE(RoutesFollowLinks(server.db, 30));
  const std::string command = "\x01" "3 1 1\r" "AFTER\x03";
  cap->Call([&] { cap->conn.SendCaptionCommands(command.data(), static_cast<int>(command.size())); });
  EXPECT_TRUE(enc->heard.WaitBytes(command.size(), 10s)) << voro_test::Hex(enc->heard.Bytes());
  EXPECT_EQ(enc->heard.Bytes(), command);
  const std::string hello = PopOnFeedback("STILL");
  enc->Call([&] { enc->conn.SendCaptionFeedback(hello.data(), static_cast<int>(hello.size())); });
  EXPECT_TRUE(cap->conn.arrivals.WaitCount(
      [&](const Arrival& r) { return r.type == NetMessageType::lCAPTION && r.text == hello; }, 1, 10s));
}

}  // namespace
}  // namespace ferryman_test
