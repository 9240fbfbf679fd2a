// Housekeeping against a real PostgreSQL: sessions of an account thrown out
// (notices, log-out, socket, rows), the remove list, live reconfiguration of
// access codes and the wipe of the live state.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "CaptionControl.h"
#include "ChatNetMessage.h"
#include "Client.h"
#include "Housekeeping.h"
#include "LogOutNetMessage.h"
#include "MessageSocketImpl.h"
#include "SessionLogicFixture.h"

namespace {

using voro_test::Lit;
using voro_test::LogCapture;
using voro_test::Queued;

constexpr uint32_t kRelay = 900;

class HousekeepingTest : public voro_test::SessionLogicTest {
 protected:
  void SetUp() override {
    SessionLogicTest::SetUp();
    Account("net", "relay1", "relay");
    Session(kRelay, "net", "relay1", "", 0x8, 0);
  }
  // A connected socket in the client table for the session.
  static std::shared_ptr<DavAde::Client> Connect(uint32_t id) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
    close(fds[1]);
    auto client = std::make_shared<DavAde::Client>(std::make_unique<DavAde::MessageSocketImpl>(fds[0], sockaddr_in{}));
    client->SetClientID(static_cast<int>(id));
    ctClients.AddToTable(client);
    return client;
  }
  static std::vector<Queued> OfType(const std::vector<Queued>& all, long type) {
    std::vector<Queued> out;
    for (const Queued& q : all) {
      if (q.type() == type) out.push_back(q);
    }
    return out;
  }
};

TEST_F(HousekeepingTest, RemovePreviousLoginNotifiesDetachesAndDeletes) {
  struct Case {
    const char* type;
    uint32_t relay;
    std::vector<std::string> chats;  // in order
    bool logout;
  };
  const Case kCases[] = {
      {"encoder", kRelay, {"WARNING: connection reset.\r\n.", "acct session reset\r\n."}, true},
      {"TelnetProxy", kRelay, {"WARNING: connection reset.\r\n.", "acct session reset\r\n."}, true},
      {"captioner", kRelay, {"WARNING: connection reset.\r\n."}, true},
      {"relay", kRelay, {}, false},
      {"captioner", 0, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + " on relay " + std::to_string(c.relay));
    Exec("DELETE FROM login WHERE username='acct'");
    Exec("DELETE FROM connclients WHERE cid=10");
    Account("acme", "acct", c.type);
    Session(10, "acme", "acct", "news", 0, c.relay);
    auto client = Connect(10);
    ASSERT_NE(client, nullptr);
    std::weak_ptr<DavAde::Client> watch = client;
    client.reset();

    EXPECT_EQ(RemovePreviousLogin(*_dbc, "acme", "acct"), 1);

    EXPECT_EQ(Count("SELECT count(*) FROM connclients WHERE cid=10"), 0);
    EXPECT_EQ(ctClients.bLookUp(10), nullptr);
    EXPECT_TRUE(watch.expired()) << "the socket must be closed";
    const std::vector<Queued> sent = Drain(kRelay);
    const std::vector<Queued> chats = OfType(sent, DavAde::NetMessageType::lCHAT);
    ASSERT_EQ(ChatTexts(chats), c.chats);
    if (!chats.empty()) {
      EXPECT_EQ(chats[0].dest(), 10u);
    }
    if (chats.size() > 1) {
      EXPECT_EQ(chats[1].sender(), 10u) << "the code's members get it along the session's chat links";
      EXPECT_EQ(chats[1].dest(), 0u);
    }
    const std::vector<Queued> logouts = OfType(sent, DavAde::NetMessageType::lLOGOUT);
    ASSERT_EQ(logouts.size(), c.logout ? 1u : 0u);
    if (c.logout) {
      auto logout = logouts[0].as<DavAde::LogOutNetMessage>();
      EXPECT_EQ(logout.GetName(), "acct");
      EXPECT_EQ(logout.GetOrg(), "acme");
      EXPECT_EQ(logouts[0].dest(), 10u);
    }
  }
}

TEST_F(HousekeepingTest, RemovePreviousLoginCountsEverySession) {
  Account("acme", "cap", "captioner");
  struct Case {
    std::vector<uint32_t> sessions;
  };
  const Case kCases[] = {{{}}, {{11}}, {{11, 12, 13}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.sessions.size()) + " sessions");
    for (uint32_t id : c.sessions) Session(id, "acme", "cap", "news", 0, kRelay);
    Session(20, "acme", "other", "news", 0, kRelay);
    LogCapture log;
    EXPECT_EQ(RemovePreviousLogin(*_dbc, "acme", "cap"), static_cast<int>(c.sessions.size()));
    EXPECT_EQ(Count("SELECT count(*) FROM connclients WHERE username='cap'"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM connclients WHERE cid=20"), 1) << "another account is left alone";
    EXPECT_EQ(log.Contains("TRACE: cleaning up a previous connection still registered for user acme cap\n"),
              !c.sessions.empty());
    Exec("DELETE FROM connclients WHERE cid=20");
    Drain(kRelay);
  }
}

TEST_F(HousekeepingTest, RemoveListLogsOutAndEmptiesTheTable) {
  Account("acme", "cap", "captioner");
  Account("acme", "idle", "captioner");
  Session(11, "acme", "cap", "news", 0, kRelay);
  Exec("INSERT INTO removelist VALUES ('acme', 'cap'), ('acme', 'idle')");
  LogCapture log;

  CheckRemoveList(*_dbc);
  FlushEvents();

  EXPECT_EQ(Count("SELECT count(*) FROM removelist"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM connclients WHERE cid=11"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM eventlog WHERE event='LOGGED OUT - SYSTEM REQUEST' AND company='acme' "
                  "AND username='cap' AND accesscode=''"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM eventlog WHERE username='idle'"), 0)
      << "no session, no event row";
  EXPECT_TRUE(log.Contains("removelist database - removing acme cap\n"));
  EXPECT_TRUE(log.Contains("removelist database - removing acme idle\n"));
}

TEST_F(HousekeepingTest, RemoveListRowWrittenDuringAPassIsKept) {
  // A row committed after the pass's statement saw the table must survive it.
  Exec("INSERT INTO removelist VALUES ('acme', 'a')");
  Account("acme", "a", "captioner");
  Session(11, "acme", "a", "news", 0, kRelay);
  // The first removal writes its log-out; the outside tool adds a row then.
  Exec("CREATE FUNCTION add_row() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
       "INSERT INTO removelist SELECT 'acme', 'late' WHERE NOT EXISTS (SELECT 1 FROM removelist WHERE username = 'late'); RETURN OLD; END $$");
  Exec("CREATE TRIGGER late_row AFTER DELETE ON connclients FOR EACH ROW EXECUTE FUNCTION add_row()");
  CheckRemoveList(*_dbc);
  Exec("DROP TRIGGER late_row ON connclients; DROP FUNCTION add_row()");
  EXPECT_EQ(Q("SELECT string_agg(username, ',') FROM removelist"), "late");
  CheckRemoveList(*_dbc);
  EXPECT_EQ(Count("SELECT count(*) FROM removelist"), 0);
}

TEST_F(HousekeepingTest, ReconfigSubtractsOnlyTheChangesItRead) {
  Code("acme", "news", 1, "enc");
  Code("acme", "idle", 1, "enc");
  Account("acme", "cap", "captioner");
  Session(11, "acme", "cap", "news", 0, kRelay);
  // An outside tool announces one more change while the pass works on news.
  Exec("CREATE FUNCTION more() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "UPDATE modifiedac SET numchanges = numchanges + 1 WHERE accesscode='news'; RETURN NEW; END $$");
  Exec("CREATE TRIGGER more_changes AFTER INSERT OR UPDATE ON connac FOR EACH ROW EXECUTE FUNCTION more()");
  Exec("INSERT INTO modifiedac VALUES ('acme', 'news', 3), ('acme', 'idle', 2)");
  LogCapture log;

  CheckACReconfig(*_dbc);
  Exec("DROP TRIGGER more_changes ON connac; DROP FUNCTION more()");

  EXPECT_EQ(Q("SELECT numchanges FROM modifiedac WHERE accesscode='news'"), "1");
  EXPECT_EQ(Count("SELECT count(*) FROM modifiedac WHERE accesscode='idle'"), 0)
      << "a code nobody is in is only counted down";
  EXPECT_TRUE(log.Contains("performing live reconfig for AC acme news\n"));
  EXPECT_FALSE(log.Contains("performing live reconfig for AC acme idle\n"));

  CheckACReconfig(*_dbc);
  EXPECT_EQ(Count("SELECT count(*) FROM modifiedac"), 0);
}

TEST_F(HousekeepingTest, ReconfigWithEveryEncoderOfflineTakesDownMemberLinks) {
  Code("acme", "news", 1, "enc");
  Account("acme", "enc", "encoder");
  Account("acme", "cap", "captioner");
  Account("acme", "mon", "monitor");
  Session(11, "acme", "cap", "news", 0, kRelay);
  Session(12, "acme", "mon", "other", 0x100, kRelay);
  Exec("INSERT INTO multiac VALUES (12, 'acme', 'news', 1, 0)");
  // Links left from an encoder (session 5) that has gone.
  for (uint32_t member : {11u, 12u}) {
    for (int cls : {0x40, 0x80, 0xc0}) {
      Exec("INSERT INTO currentlink VALUES (" + std::to_string(member) + ", 5, " + std::to_string(cls) + ")");
    }
  }
  Exec("INSERT INTO currentlink VALUES (11, 12, 128), (12, 11, 128)");
  Exec("INSERT INTO modifiedac VALUES ('acme', 'news', 1)");

  CheckACReconfig(*_dbc);

  for (uint32_t member : {11u, 12u}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(Count("SELECT count(*) FROM currentlink WHERE clientto=" + std::to_string(member) +
                    " OR clientfrom=" + std::to_string(member)),
              0);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM connclients WHERE cid IN (11, 12) AND accesscode IN ('news', 'other')"), 2)
      << "members keep their membership";
  EXPECT_EQ(Count("SELECT count(*) FROM multiac"), 1);
}

TEST_F(HousekeepingTest, ReconfigRebindsTheActiveCaptionerToTheNewEncoderSet) {
  Code("acme", "news", 1, "enc2");
  Account("acme", "enc1", "encoder");
  Account("acme", "enc2", "encoder");
  Account("acme", "cap", "captioner");
  Session(11, "acme", "cap", "news", 0, kRelay);
  Session(21, "acme", "enc1", "news", 0x1, kRelay);
  Session(22, "acme", "enc2", "news", 0x1, kRelay);
  // The captioner still holds enc1, which the code no longer names.
  Exec("INSERT INTO connac VALUES ('acme', 'news', 11, 21)");
  Exec("INSERT INTO encoderlivecaptioners VALUES (21, 1, 11)");
  Exec("INSERT INTO currentlink VALUES (21, 11, 160)");
  Exec("INSERT INTO modifiedac VALUES ('acme', 'news', 1)");
  const size_t queuedBefore = EndCaptionQueueLength();

  CheckACReconfig(*_dbc);

  EXPECT_EQ(Q("SELECT primeencid FROM connac WHERE accesscode='news'"), "22");
  EXPECT_EQ(Q("SELECT string_agg(encid::text || ':' || service || ':' || actcapid, ',') FROM encoderlivecaptioners"),
            "22:1:11");
  EXPECT_EQ(Links(22, 11, 0xa0), 1);
  EXPECT_EQ(Links(21, 11, 0xa0), 0);
  EXPECT_EQ(EndCaptionQueueLength(), queuedBefore + 1) << "the dropped encoder gets its end command later";
  RemoveElementsEndCaptioningQueue(21, 1);
}

TEST_F(HousekeepingTest, CleanSlateWipesLiveStateWithOrWithoutSockets) {
  for (bool withSockets : {false, true}) {
    SCOPED_TRACE(withSockets ? "sockets" : "no sockets");
    Exec("INSERT INTO connclients (cid, connflags) VALUES (" + std::to_string(kServerId) + ", 16)");
    Session(11, "acme", "cap", "news", 0, kRelay);
    Exec("INSERT INTO connac VALUES ('acme', 'news', 11, 0)");
    Exec("INSERT INTO currentlink VALUES (11, 11, 128)");
    Exec("INSERT INTO encoderlivecaptioners VALUES (21, 1, 11)");
    Exec("INSERT INTO multiac VALUES (11, 'acme', 'x', 1, 0)");
    Exec("INSERT INTO removelist VALUES ('acme', 'cap')");
    Exec("INSERT INTO modifiedac VALUES ('acme', 'news', 1)");
    if (withSockets) {
      ASSERT_NE(Connect(11), nullptr);
      ASSERT_NE(Connect(kRelay), nullptr);
    }

    CleanSlate(*_dbc);

    EXPECT_EQ(ctClients.GetSize(), 0u);
    EXPECT_EQ(Q("SELECT string_agg(cid::text, ',') FROM connclients"), std::to_string(kServerId));
    for (const char* table : {"connac", "currentlink", "encoderlivecaptioners", "multiac"}) {
      EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 0) << table;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM removelist"), 1) << "outside tools' tables stay";
    EXPECT_EQ(Count("SELECT count(*) FROM modifiedac"), 1);
    Exec("TRUNCATE connclients, removelist, modifiedac");
    Exec("INSERT INTO connclients (cid, organization, username, connflags) VALUES (900, 'net', 'relay1', 8)");
  }
}

}  // namespace
