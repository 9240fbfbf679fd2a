// Outside tools end to end: a remove-list row logs a session out within
// 10 s, and a modified access code is reconfigured while it is in use.
#include <chrono>
#include <string>
#include <thread>

#include "AccessResponseNetMessage.h"
#include "CaptionCommandNetMessage.h"
#include "E2eFixture.h"
#include "LogOutNetMessage.h"
#include "NetMessageType.h"

namespace e2e_test {
namespace {

using DavAde::NetMessageType;
using Clock = std::chrono::steady_clock;

using Housekeeping = EncoderAndTwoCaptioners;

TEST_F(Housekeeping, RemoveListLogsSessionsOut) {
  struct Case {
    const char* name;
    StandInClient* gone;
    StandInClient* member;        // still there afterwards
    const char* memberNotice;     // what the member hears, or null
    const char* primaryAfter;     // connac primeencid afterwards; null: that of enc1
  } const kCases[] = {
      {"captioner", a.get(), b.get(), nullptr, nullptr},
      {"encoder", enc.get(), b.get(), "enc1 session reset\r\n.", "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StandInClient& gone = *c.gone;
    const std::string id = std::to_string(gone.id());
    const std::string name = gone.account().name;
    ASSERT_TRUE(Exec("INSERT INTO removelist VALUES ('" + std::string(kCompany) + "', '" + name + "')"));
    const auto inserted = Clock::now();
    auto logout = gone.inbox().TakeType(NetMessageType::lLOGOUT, 15);
    ASSERT_TRUE(logout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - inserted).count();
    EXPECT_LE(took, 10500) << "the remove list is read at least every 9 s";
    auto lo = logout->As<DavAde::LogOutNetMessage>();
    EXPECT_EQ(lo.GetName(), name);
    EXPECT_EQ(lo.GetOrg(), kCompany);
    EXPECT_EQ(logout->dest, gone.id());
    // The warning came before the log-out, addressed to the session.
    auto warning = TakeChat(gone, "WARNING: connection reset.\r\n.", 1);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->dest, gone.id());
    if (c.memberNotice != nullptr) {
      EXPECT_TRUE(TakeChat(*c.member, c.memberNotice));
    }
    // Its own connection to castellan is closed, its rows and routes are gone.
    EXPECT_TRUE(gone.WaitServerLinkClosed(5));
    EXPECT_TRUE(WaitSql("SELECT count(*) FROM connclients WHERE cid = " + id, "0", 5));
    EXPECT_EQ(Links(gone.id()), "");
    EXPECT_EQ(Sql("SELECT count(*) FROM removelist"), "0");
    EXPECT_TRUE(WaitSql("SELECT count(*) FROM eventlog WHERE username = '" + name +
                            "' AND event = 'LOGGED OUT - SYSTEM REQUEST'",
                        "1", 15));
    EXPECT_TRUE(RoutesBecome("", gone.id())) << Routes(gone.id());
    EXPECT_TRUE(RoutesBecome(nullptr)) << Routes() << "\n  vs links " << Links();
    EXPECT_EQ(Sql("SELECT primeencid FROM connac WHERE accesscode = 'NEWS'"),
              c.primaryAfter != nullptr ? std::string(c.primaryAfter) : std::to_string(enc->id()));
  }
}

TEST_F(Housekeeping, ModifiedAccessCodeIsReconfiguredLive) {
  auto enc2 = Attached("enc2", Role::kEncoder);
  ASSERT_FALSE(HasFailure());
  const uint32_t E1 = enc->id(), E2 = enc2->id(), A = a->id();
  ASSERT_TRUE(a->CaptionControl(kCode, DavAde::RequestCode::lCONNECT));
  ASSERT_TRUE(relay->WaitForRoute(A, E1, 0xa0, true, 10));
  a->inbox().Skip();

  // An outside tool gives the code another primary encoder and says so.
  ASSERT_TRUE(Exec("UPDATE sessions SET primaryencoder = 'enc2' WHERE accesscode = 'NEWS'"));
  ASSERT_TRUE(Exec("INSERT INTO modifiedAC VALUES ('" + std::string(kCompany) + "', 'NEWS', 1)"));

  EXPECT_TRUE(WaitSql("SELECT primeencid FROM connac WHERE accesscode = 'NEWS'", std::to_string(E2), 10));
  // The members get the new encoder's keys.
  auto answer = a->inbox().Take(
      [](const Received& m) {
        return m.type == NetMessageType::lACC_RESP && m.As<DavAde::AccessResponseNetMessage>().GetAccessCode() == kCode;
      },
      10);
  ASSERT_TRUE(answer);
  EXPECT_EQ(AnswerDesKeyHex(*a, *answer), StoredDesKeyHex(E2));
  // The active captioner moves with it: bound to the new encoder, off the old one.
  EXPECT_TRUE(WaitSql("SELECT COALESCE(string_agg(encid || '/' || actcapid, ' '), '') FROM encoderlivecaptioners",
                      std::to_string(E2) + "/" + std::to_string(A), 10));
  EXPECT_TRUE(relay->WaitForRoute(A, E2, 0xa0, true, 10));
  EXPECT_TRUE(relay->WaitForRoute(A, E1, 0xa0, false, 10));
  EXPECT_TRUE(WaitSql("SELECT count(*) FROM modifiedAC", "0", 10));
  for (int cls : {0xc0, 0x40}) {
    SCOPED_TRACE(cls);
    EXPECT_TRUE(relay->WaitForRoute(E2, A, cls, true, 10));
    EXPECT_FALSE(relay->HasRoute(E1, A, cls));
  }
  EXPECT_TRUE(RoutesBecome(nullptr)) << Routes() << "\n  vs links " << Links();
  ASSERT_TRUE(a->CaptionCommand("after the change"));
  auto isIt = [](const Received& m) { return m.type == NetMessageType::lCAP_COMMAND && m.sender != 0; };
  EXPECT_TRUE(enc2->inbox().Take(isIt, 10));
  EXPECT_EQ(enc->inbox().Count(isIt), 0);
}

}  // namespace
}  // namespace e2e_test
