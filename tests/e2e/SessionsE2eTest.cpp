// Sessions that come and go while an access code is in use: an encoder that
// comes online after the captioner started, a captioner whose relay loses
// it, and a log-out through the relay.
#include <chrono>
#include <string>
#include <thread>

#include "AccessControlNetMessage.h"
#include "AccessResponseNetMessage.h"
#include "CaptionCommandNetMessage.h"
#include "E2eFixture.h"
#include "NetMessageType.h"

namespace e2e_test {
namespace {

using DavAde::NetMessageType;

class Sessions : public E2eTest {};

bool IsAnswerFor(const Received& m, const std::string& code) {
  return m.type == NetMessageType::lACC_RESP && m.As<DavAde::AccessResponseNetMessage>().GetAccessCode() == code;
}

TEST_F(Sessions, LateEncoderLostCaptionerAndLogOut) {
  StartRelay();
  auto a = Attached("cap1", Role::kCaptioner);
  auto b = Attached("cap2", Role::kCaptioner);
  ASSERT_FALSE(HasFailure());
  const uint32_t A = a->id(), B = b->id();

  // No encoder online: null keys and the notice.
  ASSERT_TRUE(a->Join(kCode));
  auto first = a->inbox().Take([](const Received& m) { return IsAnswerFor(m, kCode); }, 10);
  ASSERT_TRUE(first);
  EXPECT_EQ(AnswerDesKeyHex(*a, *first), "0000000000000000");
  EXPECT_TRUE(TakeChat(*a, "The primary encoder for this access code is not online.\r\n"));
  JoinCode(*b, kCode);
  ASSERT_TRUE(a->CaptionControl(kCode, DavAde::RequestCode::lCONNECT));
  EXPECT_TRUE(TakeChat(*b, "cap1 is captioning\r\n"));
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM eventlog WHERE username = 'cap1' AND event = 'START CAP - NO ENC'", "1", 15));

  // The encoder comes online: members get its keys and its announcement,
  // the active captioner is bound to it at once.
  // (The joins without an encoder answered more than once, all with null keys.)
  a->inbox().Skip();
  b->inbox().Skip();
  auto enc = Attached("enc1", Role::kEncoder);
  ASSERT_FALSE(HasFailure());
  const uint32_t E = enc->id();
  for (StandInClient* m : {a.get(), b.get()}) {
    SCOPED_TRACE(m->account().name);
    auto keys = m->inbox().Take([](const Received& r) { return IsAnswerFor(r, kCode); }, 10);
    ASSERT_TRUE(keys);
    EXPECT_EQ(AnswerDesKeyHex(*m, *keys), StoredDesKeyHex(E));
    EXPECT_TRUE(TakeChat(*m, "enc1 connected\r\n"));
  }
  EXPECT_TRUE(relay->WaitForRoute(A, E, 0xa0, true, 10));
  EXPECT_TRUE(WaitSql("SELECT encid || '/' || actcapid FROM encoderlivecaptioners", std::to_string(E) + "/" +
                          std::to_string(A), 10));
  ASSERT_TRUE(a->CaptionCommand("live"));
  EXPECT_TRUE(enc->inbox().Take([](const Received& m) { return m.type == NetMessageType::lCAP_COMMAND; }, 10));
  EXPECT_TRUE(RoutesBecome(nullptr)) << Routes() << "\n  vs links " << Links();

  // The relay loses cap1: the code hears of it, its captioning ends.
  a->DropFromRelay();
  EXPECT_TRUE(TakeChat(*b, "cap1 disconnected.\r\n"));
  EXPECT_TRUE(WaitSql("SELECT relayid FROM connclients WHERE cid = " + std::to_string(A), "0", 10));
  EXPECT_TRUE(WaitSql("SELECT actcapid FROM connac WHERE accesscode = 'NEWS'", "0", 10));
  EXPECT_EQ(Sql("SELECT count(*) FROM encoderlivecaptioners"), "0");
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM currentlink WHERE clientto = " + std::to_string(A) + " OR clientfrom = " +
                          std::to_string(A),
                      "0", 10));
  EXPECT_TRUE(relay->WaitForRoute(A, E, 0xa0, false, 10));
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM eventlog WHERE username = 'cap1' AND event = 'STOP CAPTIONING'", "1", 15));

  // cap2 logs out through the relay: the encoder, still linked, hears it.
  ASSERT_TRUE(b->LogOut());
  EXPECT_TRUE(WaitSql("SELECT relayid FROM connclients WHERE cid = " + std::to_string(B), "0", 10));
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM currentlink", "0", 10)) << Links();
  EXPECT_TRUE(RoutesBecome("")) << Routes();
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM eventlog WHERE username = 'cap2' AND event = 'LOGOUT'", "1", 15));
}

TEST_F(Sessions, SecondLogInEndsTheFirstSession) {
  StartRelay();
  auto enc = Attached("enc1", Role::kEncoder);
  auto first = Attached("cap1", Role::kCaptioner);
  auto other = Attached("cap2", Role::kCaptioner);
  JoinCode(*first, kCode);
  JoinCode(*other, kCode);
  ASSERT_FALSE(HasFailure());
  const uint32_t oldId = first->id();

  // The same account logs in again: the old session is told and thrown out
  // before the new one is made.
  auto second = Attached("cap1", Role::kCaptioner);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(second->id(), oldId);
  auto warning = TakeChat(*first, "WARNING: connection reset.\r\n.");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->dest, oldId);
  EXPECT_TRUE(first->inbox().TakeType(NetMessageType::lLOGOUT, 10));
  EXPECT_TRUE(first->WaitServerLinkClosed(5));
  EXPECT_EQ(Sql("SELECT string_agg(cid::text, ',') FROM connclients WHERE username = 'cap1'"),
            std::to_string(second->id()));
  EXPECT_EQ(Links(oldId), "");
  EXPECT_TRUE(RoutesBecome("", oldId)) << Routes(oldId);
  // The new session works like any other.
  JoinCode(*second, kCode);
  ASSERT_TRUE(second->Chat("back again\r\n"));
  EXPECT_TRUE(TakeChat(*other, "back again\r\n"));
  EXPECT_TRUE(RoutesBecome(nullptr)) << Routes() << "\n  vs links " << Links();
}

TEST_F(Sessions, RefusedJoinStillEndsCaptioning) {
  StartRelay();
  auto enc = Attached("enc1", Role::kEncoder);
  auto a = Attached("cap1", Role::kCaptioner);
  JoinCode(*a, kCode);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(a->CaptionControl(kCode, DavAde::RequestCode::lCONNECT));
  ASSERT_TRUE(a->inbox().TakeType(NetMessageType::lCAP_RESP, 10));
  ASSERT_TRUE(relay->WaitForRoute(a->id(), enc->id(), 0xa0, true, 10));

  struct Case {
    const char* name;
    std::string company;
    std::string code;
  } const kCases[] = {
      {"unknown code", kCompany, "NOPE"},
      {"another company's code", "Elsewhere", kCode},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DavAde::AccessControlNetMessage join("cap1", "", c.company, c.code);
    ASSERT_TRUE(a->Send(join));
    auto refusal = a->inbox().TakeType(NetMessageType::lACC_RESP, 10);
    ASSERT_TRUE(refusal);
    auto r = refusal->As<DavAde::AccessResponseNetMessage>();
    EXPECT_EQ(r.GetReturnCode().lValue, DavAde::ReturnCode::lUNAUTHORIZED);
    EXPECT_EQ(r.GetAccessCode(), c.code);
    EXPECT_EQ(Sql("SELECT accesscode FROM connclients WHERE cid = " + std::to_string(a->id())), kCode);
  }
  // The first attempt (same company, another code) ended the captioning:
  // its caption response came before the refusal.
  EXPECT_TRUE(WaitSql("SELECT actcapid FROM connac WHERE accesscode = 'NEWS'", "0", 10));
  EXPECT_EQ(Sql("SELECT count(*) FROM encoderlivecaptioners"), "0");
  EXPECT_EQ(a->inbox().Count([](const Received& m) { return m.type == NetMessageType::lCAP_RESP; }), 2);
  EXPECT_TRUE(relay->WaitForRoute(a->id(), enc->id(), 0xa0, false, 10));
}

}  // namespace
}  // namespace e2e_test
