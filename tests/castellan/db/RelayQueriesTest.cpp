// Relay rows, the choice of relays for tickets (preferences, exclusions and
// the weighted draw), the backup server list cache, routing-link questions and
// relay-to-relay trunks, against a real PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <thread>
#include <utility>
#include <vector>

#include "AutoClearQuery.h"
#include "ServerClock.h"
#include "SessionTestKit.h"
#include "VoroDBConn.h"

namespace {

using voro_test::AdminConn;
using voro_test::LogCapture;
using voro_test::SessionDatabase;

std::atomic<int64_t> gFakeSeconds{0};
std::chrono::system_clock::time_point FakeNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(gFakeSeconds.load()));
}

class RelayQueriesTest : public voro_test::SessionDatabaseSuite<RelayQueriesTest> {
 public:
  static constexpr const char* kDatabaseName = "relay_queries_test";

 protected:
  void SetUp() override {
    ASSERT_NE(_db, nullptr);
    ASSERT_TRUE(_admin->Exec(
        "TRUNCATE login, connclients, connrelays, relayvertex, currentlink, relaypreference, relayexclusion, "
        "relayweights, authserveraddresses, premiumaccounts, premiumaccountfeatures"));
    _dbc = voro_test::ConnectWithOps(*_db, nullptr);
    ASSERT_NE(_dbc, nullptr);
  }
  void TearDown() override { setServerClock(nullptr); }


  // A relay session of account (company "relays", user) with a weight row
  // unless weight is below -1000.
  static void AddRelay(uint32_t id, const std::string& user, int weight, bool lost = false) {
    const std::string sid = std::to_string(id);
    ASSERT_TRUE(_admin->Exec("INSERT INTO connclients (cid, organization, username, connflags, lostsince) VALUES (" +
                             sid + ", 'relays', '" + user + "', 8, " + (lost ? "LOCALTIMESTAMP" : "NULL") +
                             "); INSERT INTO connrelays (cid) VALUES (" + sid + ")"));
    if (weight > -1000) {
      ASSERT_TRUE(_admin->Exec("INSERT INTO relayweights VALUES ('relays', '" + user + "', " +
                               std::to_string(weight) + ")"));
    }
  }
  static void AddClient(uint32_t id, const std::string& company, const std::string& user, uint32_t relay = 0) {
    ASSERT_TRUE(_admin->Exec("INSERT INTO connclients (cid, organization, username, relayid) VALUES (" +
                             std::to_string(id) + ", " + voro_test::Lit(company) + ", " + voro_test::Lit(user) +
                             ", " + std::to_string(relay) + ")"));
  }

  std::unique_ptr<VoroDBConn> _dbc;
};

TEST_F(RelayQueriesTest, RelayRowsAndPorts) {
  _dbc->DB_AddToRelayTable(7, 0x0100007f);
  EXPECT_EQ(Q("SELECT ipaddr || ' ' || tcpport || ' ' || udpport || ' ' || sslport || ' ' || privateipaddr "
              "FROM connrelays WHERE cid=7"),
            std::to_string(0x0100007fu) + " 0 0 0 0");
  struct Case {
    const char* name;
    uint32_t pub;
    uint16_t tcp, udp, ssl;
    uint32_t priv;
    std::string row;
  };
  const Case kCases[] = {
      // 10.0.0.2 and 192.168.1.5 as network-order values read little-endian.
      {"ports and a private address", 0x0200000a, 9737, 9800, 9739, 0x0501a8c0, "33554442 9737 9800 9739 83994816"},
      {"private address 0 keeps the stored one", 0xffffffff, 65535, 1, 0, 0, "4294967295 65535 1 0 83994816"},
      {"new private address", 0x0200000a, 1, 2, 3, 0x0601a8c0, "33554442 1 2 3 100772032"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    _dbc->DB_UpdateRelayPorts(7, c.pub, c.tcp, c.udp, c.ssl, c.priv);
    EXPECT_EQ(Q("SELECT ipaddr || ' ' || tcpport || ' ' || udpport || ' ' || sslport || ' ' || privateipaddr "
                "FROM connrelays WHERE cid=7"),
              c.row);
  }
  // A second log-in under the same id starts afresh instead of failing.
  _dbc->DB_AddToRelayTable(7, 0x0300000a);
  EXPECT_EQ(Q("SELECT ipaddr || ' ' || tcpport || ' ' || privateipaddr FROM connrelays WHERE cid=7"),
            "50331658 0 0");
  EXPECT_EQ(Q("SELECT count(*) FROM connrelays"), "1");
}

TEST_F(RelayQueriesTest, AnyRelaysAvailable) {
  struct Relay {
    int weight;  // below -1000: no weight row
    bool lost;
  };
  struct Case {
    const char* name;
    std::vector<Relay> relays;
    bool available;
  };
  const Case kCases[] = {
      {"no relays", {}, false},
      {"weight 0", {{0, false}}, false},
      {"negative weight", {{-3, false}}, false},
      {"no weight row", {{-2000, false}}, false},
      {"weighted but lost", {{5, true}}, false},
      {"weighted and connected", {{5, false}}, true},
      {"one of several", {{0, false}, {5, true}, {1, false}}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(_admin->Exec("TRUNCATE connclients, connrelays, relayweights"));
    uint32_t id = 100;
    for (const auto& r : c.relays) {
      AddRelay(id, "r" + std::to_string(id), r.weight, r.lost);
      ++id;
    }
    EXPECT_EQ(_dbc->DB_AnyRelaysAvailable(), c.available);
    // A log-in reads it along with its choices; without any, it gets none.
    bool bAny = !c.available;
    const auto choices = _dbc->DB_GetRelayChoiceRowsForLogIn("acme", "cap", &bAny);
    EXPECT_EQ(bAny, c.available);
    if (!c.available) {
      EXPECT_TRUE(choices.empty());
    }
  }
}

// Within a request, a log-in's choice read brings the account's sessions
// along: the earlier-session look-up that follows answers from memory with
// what it would have read itself.
TEST_F(RelayQueriesTest, LogInChoicesBringTheAccountsSessions) {
  struct Session {
    uint32_t id;
    const char* company;
    const char* user;
  };
  struct Case {
    const char* name;
    std::string company, user;  // the account logging in
    std::vector<Session> sessions;
    bool relaysAvailable;
  };
  const Case kCases[] = {
      {"no session", "acme", "cap", {{30, "acme", "cap2"}, {31, "other", "cap"}}, true},
      {"one session", "acme", "cap", {{30, "acme", "cap"}, {31, "acme", "cap2"}}, true},
      {"several, made out of id order", "acme", "cap", {{50, "acme", "cap"}, {20, "acme", "cap"}, {40, "acme", "cap"}},
       true},
      {"a relay account", "relays", "r1", {{60, "relays", "r1"}}, true},
      {"refused for want of relays: nothing remembered", "acme", "cap", {{30, "acme", "cap"}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(_admin->Exec("TRUNCATE connclients, connrelays, relayweights"));
    if (c.relaysAvailable) AddRelay(1, "r1", 5);
    for (const Session& s : c.sessions) AddClient(s.id, s.company, s.user);
    const std::vector<uint32_t> expected = _dbc->DB_GetIDsMatchingLogin(c.company, c.user);
    bool bAny = false;
    std::vector<uint32_t> choices;
    {
      const VoroDBConn::RequestCacheScope scope(*_dbc);
      for (const auto& row : _dbc->DB_GetRelayChoiceRowsForLogIn(c.company, c.user, &bAny)) choices.push_back(row.id);
      AddClient(99, c.company, c.user);  // elsewhere
      std::vector<uint32_t> seen = expected;
      if (!c.relaysAvailable) seen.push_back(99);
      EXPECT_EQ(_dbc->DB_GetIDsMatchingLogin(c.company, c.user), seen);
    }
    EXPECT_EQ(bAny, c.relaysAvailable);
    EXPECT_EQ(choices, c.relaysAvailable ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    std::vector<uint32_t> after = expected;
    after.push_back(99);
    EXPECT_EQ(_dbc->DB_GetIDsMatchingLogin(c.company, c.user), after) << "no scope, no memory";
  }
}

TEST_F(RelayQueriesTest, ChoicesFollowPreferencesExclusionsAndWeights) {
  struct Case {
    const char* name;
    std::string setup;
    std::vector<uint32_t> expected;  // exact list, unless firstOf is given
    std::vector<uint32_t> firstOf;   // the random pick is one of these
    bool warns;
  };
  // Relays: 101 "a" weight 5, 102 "b" weight 3, 103 "c" weight 0, 104 "d"
  // weight 2 but lost, 105 "e" without weight row. Client 1 is acme/cap.
  const Case kCases[] = {
      {"weights 5, 3 and 0: all listed, the pick from the first two", "", {}, {101, 102}, false},
      {"user preference before company preference",
       "INSERT INTO relaypreference VALUES ('acme', 'cap', 'relays', 'c'), ('acme', '', 'relays', 'b')",
       {103, 102},
       {},
       false},
      {"company preference with NULL user name",
       "INSERT INTO relaypreference VALUES ('acme', NULL, 'relays', 'e')", {105}, {}, false},
      {"preferences bypass lost state and missing weight",
       "INSERT INTO relaypreference VALUES ('acme', 'cap', 'relays', 'd'), ('acme', 'cap', 'relays', 'e')",
       {104, 105},
       {},
       false},
      {"several rows for the company are all served",
       "INSERT INTO relaypreference VALUES ('acme', '', 'relays', 'b'), ('acme', NULL, 'relays', 'a')",
       {101, 102},
       {},
       false},
      {"another company's preference does not apply",
       "INSERT INTO relaypreference VALUES ('other', 'cap', 'relays', 'c'), ('other', '', 'relays', 'c')",
       {},
       {101, 102},
       false},
      {"a preferred account without a session adds nothing",
       "INSERT INTO relaypreference VALUES ('acme', 'cap', 'relays', 'zz')", {}, {101, 102}, false},
      {"exclusion for the client's company", "INSERT INTO relayexclusion VALUES ('acme', 'relays', 'a')", {102, 103},
       {}, false},
      {"exclusion for another company", "INSERT INTO relayexclusion VALUES ('other', 'relays', 'a')", {}, {101, 102},
       false},
      {"only weight 0 left",
       "INSERT INTO relayexclusion VALUES ('acme', 'relays', 'a'), ('acme', 'relays', 'b')", {}, {}, true},
      {"a negative weight is never drawn and takes nothing from the others",
       "UPDATE relayweights SET weight = -100 WHERE relayusername = 'a'", {102, 103, 101}, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(_admin->Exec("TRUNCATE connclients, connrelays, relayweights, relaypreference, relayexclusion"));
    AddRelay(101, "a", 5);
    AddRelay(102, "b", 3);
    AddRelay(103, "c", 0);
    AddRelay(104, "d", 2, true);
    AddRelay(105, "e", -2000);
    AddClient(1, "acme", "cap");
    if (!c.setup.empty()) {
      ASSERT_TRUE(_admin->Exec(c.setup));
    }
    LogCapture log;
    for (int draw = 0; draw < 20; ++draw) {
      // Before its session exists, a log-in gets the same choices by its account.
      auto choices = _dbc->DB_GetRelayChoices(1);
      if (draw % 2 == 1) {
        bool bAny = false;
        choices.clear();
        for (const auto& row : _dbc->DB_GetRelayChoiceRowsForLogIn("acme", "cap", &bAny)) choices.push_back(row.id);
        EXPECT_EQ(bAny, _dbc->DB_AnyRelaysAvailable());
      }
      if (c.firstOf.empty()) {
        EXPECT_EQ(choices, c.expected);
        continue;
      }
      ASSERT_EQ(choices.size(), 3u);
      EXPECT_NE(std::find(c.firstOf.begin(), c.firstOf.end(), choices[0]), c.firstOf.end());
      // The others follow in weight order.
      std::vector<uint32_t> rest(choices.begin() + 1, choices.end());
      std::vector<uint32_t> byWeight = {101, 102, 103};
      byWeight.erase(std::find(byWeight.begin(), byWeight.end(), choices[0]));
      EXPECT_EQ(rest, byWeight);
    }
    EXPECT_EQ(log.Contains("WARNING: There are no weighted relays online!\n"), c.warns);
  }
}

// The relay's row and its session's key come with each choice, as a ticket
// needs them; a relay session without a relay row says so.
TEST_F(RelayQueriesTest, ChoiceRowsCarryEachRelaysRowAndKey) {
  AddRelay(101, "a", 5);
  ASSERT_TRUE(_admin->Exec("UPDATE connrelays SET ipaddr=16777343, tcpport=9750, udpport=9751, sslport=9752, "
                           "privateipaddr=33554442 WHERE cid=101;"
                           "UPDATE connclients SET personalkey='\\x0102030405060708' WHERE cid=101"));
  AddClient(1, "acme", "cap");
  ASSERT_TRUE(_admin->Exec("INSERT INTO connclients (cid, organization, username, connflags) VALUES (201, 'relays', "
                           "'p', 8); INSERT INTO relaypreference VALUES ('acme', 'cap', 'relays', 'p')"));
  auto rows = _dbc->DB_GetRelayChoiceRows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 201u);
  EXPECT_FALSE(rows[0].bFound);
  ASSERT_TRUE(_admin->Exec("DELETE FROM relaypreference"));
  rows = _dbc->DB_GetRelayChoiceRows(1);
  ASSERT_EQ(rows.size(), 1u);
  const VoroDBConn::RelayRow& r = rows[0];
  EXPECT_EQ(r.id, 101u);
  EXPECT_TRUE(r.bFound);
  EXPECT_EQ(r.publicAddress, 16777343u);
  EXPECT_EQ(r.tcpPort, 9750);
  EXPECT_EQ(r.udpPort, 9751);
  EXPECT_EQ(r.sslPort, 9752);
  EXPECT_EQ(r.privateAddress, 33554442u);
  EXPECT_TRUE(r.bHasSession);
  AutoClearQuery key(_dbc.get(), "SELECT personalkey FROM connclients WHERE cid=101");
  EXPECT_EQ(r.personalKey, key.mGetValue(0, 0)) << "as this connection reads the key";
  EXPECT_FALSE(r.personalKey.empty());
  EXPECT_EQ(_dbc->DB_GetRelayChoices(1), std::vector<uint32_t>{101});
  // One relay read alone gives the same row.
  const VoroDBConn::RelayRow alone = _dbc->DB_ReadRelayRow(101);
  EXPECT_TRUE(alone.bFound);
  EXPECT_EQ(std::make_tuple(alone.id, alone.publicAddress, alone.tcpPort, alone.udpPort, alone.sslPort,
                            alone.privateAddress, alone.bHasSession, alone.personalKey),
            std::make_tuple(r.id, r.publicAddress, r.tcpPort, r.udpPort, r.sslPort, r.privateAddress, r.bHasSession,
                            r.personalKey));
  EXPECT_FALSE(_dbc->DB_ReadRelayRow(201).bFound) << "a relay session without a relay row";
}

TEST_F(RelayQueriesTest, UnknownClientGetsNoRelays) {
  AddRelay(101, "a", 5);
  LogCapture log;
  EXPECT_TRUE(_dbc->DB_GetRelayChoices(99).empty());
  EXPECT_TRUE(log.Contains("WARNING: relay choice asked for unknown session 99\n"));
}

TEST_F(RelayQueriesTest, WeightedDrawMatchesTheWeightsOverTenThousandDraws) {
  AddRelay(101, "a", 50);
  AddRelay(102, "b", 30);
  AddRelay(103, "c", 15);
  AddRelay(104, "d", 5);
  AddRelay(105, "x", 1000);  // excluded for acme
  AddRelay(106, "y", 1000, true);
  AddRelay(107, "z", 0);
  ASSERT_TRUE(_admin->Exec("INSERT INTO relayexclusion VALUES ('acme', 'relays', 'x')"));
  AddClient(1, "acme", "cap");
  constexpr int kDraws = 10000;
  std::map<uint32_t, int> firsts;
  for (int i = 0; i < kDraws; ++i) {
    auto choices = _dbc->DB_GetRelayChoices(1);
    ASSERT_EQ(choices.size(), 5u);
    ++firsts[choices[0]];
  }
  const std::map<uint32_t, double> kShare = {{101, 0.50}, {102, 0.30}, {103, 0.15}, {104, 0.05}};
  for (const auto& [id, share] : kShare) {
    SCOPED_TRACE(id);
    EXPECT_NEAR(firsts[id] / static_cast<double>(kDraws), share, 0.03);
  }
  EXPECT_EQ(firsts[105] + firsts[106] + firsts[107], 0);
}

TEST_F(RelayQueriesTest, ServerListIsCachedForADayAndRetriedSoonAfterAFailure) {
  const std::string role = SessionDatabase::kServerRole;
  // Far enough ahead that any earlier refresh in this process is over a day old.
  gFakeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count() +
                 10 * 86400;
  setServerClock(FakeNow);
  std::string rows;
  for (int i = 1; i <= 40; ++i) {
    rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(1000 + i) + "," + std::to_string(i) + ")";
  }
  ASSERT_TRUE(_admin->Exec("INSERT INTO authserveraddresses VALUES " + rows));

  auto Read = [&](int capacity) {
    std::vector<uint32_t> out(static_cast<size_t>(std::max(capacity, 1)), 0);
    int count = capacity;
    EXPECT_TRUE(_dbc->bGetServerList(out.data(), count));
    out.resize(static_cast<size_t>(count));
    return out;
  };
  auto Expected = [](uint32_t first, int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(first - static_cast<uint32_t>(i));
    return v;
  };
  struct Step {
    const char* name;
    int64_t advance;    // seconds before the call
    std::string setup;  // SQL as the superuser before the call
    int capacity;
    std::vector<uint32_t> expected;
    bool reads;
  };
  const Step kSteps[] = {
      {"first call reads 32 of 40, highest priority first", 0, "", 32, Expected(1040, 32), true},
      {"capacity 16 takes the first 16", 10, "", 16, Expected(1040, 16), false},
      {"capacity above the cache", 10, "", 64, Expected(1040, 32), false},
      {"capacity 0", 0, "", 0, {}, false},
      {"a change within the day is not seen", 3600, "DELETE FROM authserveraddresses WHERE ipaddr > 1020", 32,
       Expected(1040, 32), false},
      {"exactly a day after the read is still cached", 86400 - 3620, "", 32, Expected(1040, 32), false},
      {"over a day: read again", 1, "", 32, Expected(1020, 20), true},
      {"a failed refresh keeps the previous list", 86401,
       "INSERT INTO authserveraddresses VALUES (7, 100); REVOKE SELECT ON authserveraddresses FROM " + role, 32,
       Expected(1020, 20), true},
      {"no retry within a minute", 30, "GRANT SELECT ON authserveraddresses TO " + role, 32, Expected(1020, 20),
       false},
      {"retried a minute later", 31, "", 4, {7, 1020, 1019, 1018}, true},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    gFakeSeconds += s.advance;
    if (!s.setup.empty()) {
      ASSERT_TRUE(_admin->Exec(s.setup));
    }
    LogCapture log;
    std::vector<uint32_t> got;
    voro_test::StdoutOf([&] { got = Read(s.capacity); });
    EXPECT_EQ(got, s.expected);
    EXPECT_EQ(log.Contains("Performing periodic new backup servers check\n"), s.reads);
  }
}

TEST_F(RelayQueriesTest, RelayLinkUse) {
  // Relay 50 holds 1 and 2, relay 60 holds 3; 9 sends.
  AddClient(1, "acme", "a", 50);
  AddClient(2, "acme", "b", 50);
  AddClient(3, "acme", "c", 60);
  ASSERT_TRUE(_admin->Exec("INSERT INTO currentlink VALUES (1, 9, 64), (2, 9, 64), (3, 9, 64), (1, 9, 128), "
                           "(4, 9, 64)"));
  struct Case {
    const char* name;
    uint32_t relay, from;
    int cls;
    bool inUse;
    int count;
  };
  const Case kCases[] = {
      {"two audio links on relay 50", 50, 9, 64, true, 2},
      {"one audio link on relay 60", 60, 9, 64, true, 1},
      {"chat class on relay 50", 50, 9, 128, true, 1},
      {"chat class on relay 60", 60, 9, 128, false, 0},
      {"another sender", 50, 8, 64, false, 0},
      {"a relay without sessions", 70, 9, 64, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_dbc->IsRelayLinkInUse(c.relay, c.from, c.cls), c.inUse);
    EXPECT_EQ(_dbc->GetRelayLinkClientCount(c.relay, c.from, c.cls), c.count);
  }
}

TEST_F(RelayQueriesTest, LinksAreUnique) {
  AddClient(1, "acme", "a", 50);
  ASSERT_TRUE(_admin->Exec("INSERT INTO currentlink VALUES (1, 9, 64)"));
  // A racing second insert of the same link is a no-op, so counts never double.
  EXPECT_FALSE(_admin->Exec("INSERT INTO currentlink VALUES (1, 9, 64)"));
  EXPECT_TRUE(_admin->Exec("INSERT INTO currentlink VALUES (1, 9, 64) ON CONFLICT DO NOTHING"));
  EXPECT_EQ(_dbc->GetRelayLinkClientCount(50, 9, 64), 1);
}

TEST_F(RelayQueriesTest, TrunksBetweenRelays) {
  gFakeSeconds = 1700000000;
  setServerClock(FakeNow);
  LogCapture log;
  _dbc->startPendingRelayConnection(7, 7);
  EXPECT_TRUE(
      log.Contains("ERROR: startPendingRelayConnection called with relay 7 connecting to itself - ignoring\n"));
  EXPECT_EQ(Q("SELECT count(*) FROM relayvertex"), "0");

  _dbc->startPendingRelayConnection(7, 8);
  _dbc->startPendingRelayConnection(8, 7);  // racing set-up of the same trunk
  EXPECT_EQ(Q("SELECT string_agg(point1 || '-' || point2 || '@' || pendingsince, ',') FROM relayvertex"),
            "7-8@1700000000");
  // The target relay confirms, stored in the other order.
  ASSERT_TRUE(_admin->Exec("INSERT INTO relayvertex VALUES (8, 7, NULL), (9, 10, NULL)"));
  struct Case {
    const char* name;
    uint32_t a, b;
    bool full, pending;
  };
  const Case kCases[] = {
      {"as stored pending", 7, 8, true, true},
      {"reversed", 8, 7, true, true},
      {"confirmed only", 10, 9, true, false},
      {"unrelated pair", 7, 9, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_dbc->bFullRelayToRelayConnectExists(c.a, c.b), c.full);
    EXPECT_EQ(_dbc->bPendingRelayToRelayConnectExists(c.a, c.b), c.pending);
  }
  _dbc->BreakRelayToRelayConnection(8, 7);
  EXPECT_EQ(Q("SELECT string_agg(point1 || '-' || point2, ',') FROM relayvertex"), "9-10");
}

// Its own database: only its own connections move the scan counters.
class RelayChoiceAtScaleTest : public voro_test::SessionDatabaseSuite<RelayChoiceAtScaleTest> {
 public:
  static constexpr const char* kDatabaseName = "relay_choice_at_scale_test";
};

// With every client of a broadcast online and the small relay tables never
// analysed (as after a restart), picking relays for a log-in must look the
// relay sessions up by key, not read every session; the answers stay the same.
TEST_F(RelayChoiceAtScaleTest, RelayChoiceLooksUpRelaySessionsWithoutReadingEveryClient) {
  ASSERT_NE(_db, nullptr);
  ASSERT_TRUE(_admin->Exec(
      "INSERT INTO connclients (cid, organization, username, relayid) "
      "SELECT g, 'acme', 'u' || g, 0 FROM generate_series(1, 20000) AS g;"
      "INSERT INTO connclients (cid, organization, username, connflags) VALUES (30001, 'relays', 'a', 8), "
      "(30002, 'relays', 'b', 8), (30003, 'relays', 'c', 8);"
      "UPDATE connclients SET lostsince = LOCALTIMESTAMP WHERE cid = 30003;"
      "INSERT INTO connrelays (cid) VALUES (30001), (30002), (30003);"
      "INSERT INTO relayweights VALUES ('relays', 'a', 5), ('relays', 'b', 0), ('relays', 'c', 9)"));
  const std::string kScans =
      "SELECT coalesce(seq_scan, 0) || ' ' || coalesce(idx_scan, 0) FROM pg_stat_user_tables "
      "WHERE relname = 'connclients'";
  auto scans = [&] {
    const std::string s = Q(kScans);
    const size_t blank = s.find(' ');
    return std::make_pair(std::stol(s.substr(0, blank)), std::stol(s.substr(blank + 1)));
  };
  const auto before = scans();
  constexpr int kLogIns = 20;
  {
    auto dbc = voro_test::ConnectWithOps(*_db, nullptr);
    ASSERT_NE(dbc, nullptr);
    for (int i = 0; i < kLogIns; ++i) {
      EXPECT_TRUE(dbc->DB_AnyRelaysAvailable());
      EXPECT_EQ(dbc->DB_GetRelayChoices(17), (std::vector<uint32_t>{30001, 30002}));
    }
  }
  // A session's counts reach the statistics when it ends, a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto after = scans();
  while (after.second - before.second < 2 * kLogIns && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = scans();
  }
  EXPECT_GE(after.second - before.second, 2 * kLogIns);
  EXPECT_EQ(after.first, before.first);
}

}  // namespace
