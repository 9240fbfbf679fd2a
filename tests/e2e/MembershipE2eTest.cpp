// An encoder, two captioners and a monitor join an access code through a
// stand-in relay: the link rows, the routes the relay was told, the keys in
// the answers, the notices, and a monitor's complete leave.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "AccessResponseNetMessage.h"
#include "E2eFixture.h"
#include "ListenStatusNetMessage.h"
#include "MultiACControlNetMessage.h"
#include "MultiACResponseNetMessage.h"
#include "NetMessageType.h"

namespace e2e_test {
namespace {

using DavAde::NetMessageType;

std::string L(uint32_t from, uint32_t to, int cls) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u>%u:%x", from, to, cls);
  return buf;
}

// The same links sorted as the fixture prints them.
std::string Sorted(std::vector<std::tuple<uint32_t, uint32_t, int>> v) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& [f, t, c] : v) out += (out.empty() ? "" : " ") + L(f, t, c);
  return out;
}

bool IsAnswerFor(const Received& m, const std::string& code) {
  return m.type == NetMessageType::lACC_RESP && m.As<DavAde::AccessResponseNetMessage>().GetAccessCode() == code;
}

class Membership : public E2eTest {};

TEST_F(Membership, EncoderCaptionersAndMonitorJoin) {
  StartRelay();
  auto enc = Attached("enc1", Role::kEncoder);
  auto a = Attached("cap1", Role::kCaptioner);
  auto b = Attached("cap2", Role::kCaptioner);
  auto m = Attached("mon1", Role::kMonitor);
  ASSERT_FALSE(HasFailure());
  const uint32_t E = enc->id(), A = a->id(), B = b->id(), M = m->id();

  // The encoder's log-in carried its own audio keys, wrapped under its key.
  const Received* own = enc->logIn().First(NetMessageType::lACC_RESP);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(AnswerDesKeyHex(*enc, *own), StoredDesKeyHex(E));
  // A joining account waits in defaultchat, chat-linked to itself.
  EXPECT_EQ(Sql("SELECT accesscode FROM connclients WHERE cid = " + std::to_string(A)), "defaultchat");
  EXPECT_EQ(Links(A), L(A, A, 0x80));

  struct Step {
    const char* name;
    StandInClient* who;
    std::vector<std::tuple<uint32_t, uint32_t, int>> links;  // every link after the step
  };
  const std::vector<std::tuple<uint32_t, uint32_t, int>> afterA = {
      {E, A, 0xc0}, {E, A, 0x40}, {E, A, 0x80}, {A, A, 0x80}, {B, B, 0x80}, {M, M, 0x80}};
  std::vector<std::tuple<uint32_t, uint32_t, int>> afterB = afterA;
  for (auto l : std::vector<std::tuple<uint32_t, uint32_t, int>>{
           {E, B, 0xc0}, {E, B, 0x40}, {E, B, 0x80}, {A, B, 0x80}, {B, A, 0x80}}) {
    afterB.push_back(l);
  }
  const Step kSteps[] = {{"cap1 joins", a.get(), afterA}, {"cap2 joins", b.get(), afterB}};
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.who->Join(kCode));
    auto answer = s.who->inbox().Take([](const Received& r) { return IsAnswerFor(r, kCode); }, 10);
    ASSERT_TRUE(answer);
    auto ar = answer->As<DavAde::AccessResponseNetMessage>();
    EXPECT_EQ(ar.GetReturnCode().lValue, DavAde::ReturnCode::lOK);
    EXPECT_EQ(ar.GetAgency(), kCompany);
    EXPECT_EQ(ar.GetName(), s.who->account().name);
    // The encoder's audio keys, wrapped for this member.
    EXPECT_EQ(AnswerDesKeyHex(*s.who, *answer), StoredDesKeyHex(E));
    EXPECT_TRUE(TakeChat(*s.who, "Client " + s.who->account().name + " has joined " + kCompany + " " + kCode + ".\r\n"));
    EXPECT_TRUE(WaitSql("SELECT count(*) FROM currentlink", std::to_string(s.links.size()), 10)) << Links();
    EXPECT_EQ(Links(), Sorted(s.links));
    EXPECT_TRUE(RoutesBecome(nullptr)) << Routes() << "\n  vs links " << Links();
  }
  EXPECT_EQ(Sql("SELECT primeencid || '/' || actcapid FROM connac WHERE accesscode = 'NEWS'"), std::to_string(E) + "/0");
  // cap1 hears about cap2, who joined after it; the encoder is told of its listeners.
  EXPECT_TRUE(TakeChat(*a, "Client cap2 has joined " + std::string(kCompany) + " NEWS.\r\n"));
  EXPECT_TRUE(enc->inbox().WaitFor(
      [](const Received& r) {
        return r.type == NetMessageType::lLISTEN && r.As<DavAde::ListenStatusNetMessage>().GetNumListeners() == 2;
      },
      10));

  // A member's chat reaches the other member through the relay, and itself.
  ASSERT_TRUE(b->Chat("hello from cap2\r\n"));
  EXPECT_TRUE(a->inbox().Take([](const Received& r) { return IsChat(r, "hello from cap2\r\n"); }, 10));
  EXPECT_TRUE(b->inbox().Take([](const Received& r) { return IsChat(r, "hello from cap2\r\n"); }, 10));
  EXPECT_FALSE(enc->inbox().WaitFor([](const Received& r) { return IsChat(r, "hello from cap2\r\n"); }, 1));

  // The monitor adds the code with audio and commands: an extra membership.
  ASSERT_TRUE(m->MultiAC(kCode, DavAde::RequestCode::lCONNECT,
                         DavAde::MultiACControlNetMessage::AUDIO_REQ_MASK | DavAde::MultiACControlNetMessage::CMD_REQ_MASK));
  auto multi = m->inbox().TakeType(NetMessageType::lMULTI_AC_RESP, 10);
  ASSERT_TRUE(multi);
  auto mr = multi->As<DavAde::MultiACResponseNetMessage>();
  EXPECT_EQ(mr.GetReturnCode().lValue, DavAde::ReturnCode::lOK);
  EXPECT_EQ(mr.GetPrimaryEncoderID(), static_cast<int>(E));
  EXPECT_EQ(AnswerDesKeyHex(*m, *multi), StoredDesKeyHex(E));
  EXPECT_EQ(Sql("SELECT audio || '/' || rxcmds FROM multiac WHERE cid = " + std::to_string(M)), "1/1");
  auto afterM = afterB;
  for (auto l : std::vector<std::tuple<uint32_t, uint32_t, int>>{
           {E, M, 0xc0}, {E, M, 0x40}, {E, M, 0x80}, {A, M, 0x80}, {M, A, 0x80}, {B, M, 0x80}, {M, B, 0x80}}) {
    afterM.push_back(l);
  }
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM currentlink", std::to_string(afterM.size()), 10)) << Links();
  EXPECT_EQ(Links(), Sorted(afterM));
  EXPECT_TRUE(RoutesBecome(nullptr)) << Routes() << "\n  vs links " << Links();

  // cap1 captions: its commands reach the encoder and the monitor.
  ASSERT_TRUE(a->CaptionControl(kCode, DavAde::RequestCode::lCONNECT));
  EXPECT_TRUE(relay->WaitForRoute(A, E, 0xa0, true, 10));
  EXPECT_TRUE(relay->WaitForRoute(A, M, 0xa0, true, 10));
  ASSERT_TRUE(a->CaptionCommand("to encoder and monitor"));
  for (StandInClient* c : {enc.get(), m.get()}) {
    SCOPED_TRACE(c->account().name);
    EXPECT_TRUE(c->inbox().Take([](const Received& r) { return r.type == NetMessageType::lCAP_COMMAND; }, 10));
  }

  // With the monitor bit the whole extra membership ends: audio, feedback,
  // chat and commands go, the monitor keeps only its own defaultchat link.
  ASSERT_TRUE(m->MultiAC(kCode, DavAde::RequestCode::lDISCONNECT,
                         DavAde::MultiACControlNetMessage::MON_REQ_MASK | DavAde::MultiACControlNetMessage::AUDIO_REQ_MASK));
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM multiac", "0", 10));
  auto afterLeave = afterB;
  afterLeave.emplace_back(A, E, 0xa0);
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM currentlink", std::to_string(afterLeave.size()), 10)) << Links();
  EXPECT_EQ(Links(), Sorted(afterLeave));
  EXPECT_TRUE(RoutesBecome(nullptr)) << Routes() << "\n  vs links " << Links();

  // The event log: each join, after the defaultchat one of the attachment.
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM eventlog WHERE username = 'cap1' AND event = 'JOIN'", "2", 15));
  EXPECT_EQ(Sql("SELECT string_agg(accesscode, ',' ORDER BY eventtime, ctid) FROM eventlog WHERE username = 'cap1' "
                "AND event = 'JOIN'"),
            "defaultchat,NEWS");
  EXPECT_EQ(Sql("SELECT count(*) FROM eventlog WHERE username = 'cap1' AND event = 'Left Access Code' AND "
                "accesscode = 'defaultchat'"),
            "1");
}

}  // namespace
}  // namespace e2e_test
