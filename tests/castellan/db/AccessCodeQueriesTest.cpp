// Access codes, encoders, proxies and roles against a real PostgreSQL: role
// words, code details and live state, status flags, member lists, code
// changes, encoder accounts and their sessions, proxy matching (also under
// concurrent assignment), extra memberships and clean-up of stale code state.
// The session keys are single DES, as the wire carries them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AutoClearQuery.h"
#include "RequestCache.h"
#include "ClientInfo.h"
#include "SessionFlags.h"
#include "SessionTestKit.h"
#include "UserInfo.h"
#include "VoroDBConn.h"

namespace {

using voro_test::AdminConn;
using voro_test::LogCapture;
using voro_test::SessionDatabase;

// Fixture with two connections to one database. Tests write and check rows directly through the
// suite's _admin, while _dbc is the connection whose queries are being exercised. Keeping them
// apart matters for the cache tests further down: a change made through _admin is one that _dbc
// has not seen itself make.
class AccessCodeQueriesTest : public voro_test::SessionDatabaseSuite<AccessCodeQueriesTest> {
 public:
  static constexpr const char* kDatabaseName = "access_code_queries_test";

 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests can use _dbc without a null
  // check. Derived fixtures must call this before adding rows of their own, because the TRUNCATE
  // would wipe anything inserted earlier.
  void SetUp() override {
    ASSERT_NE(_db, nullptr);
    // The list has to name each table a test of this fixture writes to. A table left out would
    // carry its rows into the next test, where fixed ids such as session 1 are used again.
    ASSERT_TRUE(_admin->Exec(
        "TRUNCATE login, sessions, secondaryencoders, sharedsessions, connclients, connac, multiac, "
        "encoderlivecaptioners, currentlink, proxyendpointassignments, namedendpoints, marqueeevents"));
    // Each test gets a new connection, so nothing one connection has remembered can reach the next
    // test.
    _dbc = voro_test::ConnectWithOps(*_db, nullptr);
    ASSERT_NE(_dbc, nullptr);
  }

  // ASSERT_TRUE needs a function returning void. A failing statement ends only this helper: the
  // test is marked as failed, but the caller's next line still runs.
  static void Exec(const std::string& sql) { ASSERT_TRUE(_admin->Exec(sql)); }
  // The INSERT names no columns, so it depends on the column order of login. The type is stored
  // exactly as given, which lets tests store padded role words such as "monitor   ".
  static void Account(const std::string& company, const std::string& user, const std::string& type) {
    Exec("INSERT INTO login VALUES (" + voro_test::Lit(company) + "," + voro_test::Lit(user) + "," +
         voro_test::Lit(type) + ", 'x')");
  }
  // Adds one live session. Relay 0 stands for a session that is not on a relay, a difference many
  // of the queries below depend on. Columns not named here, the session keys among them, keep
  // their defaults.
  static void Session(uint32_t id, const std::string& company, const std::string& user, const std::string& code,
                      uint32_t flags, uint32_t relay) {
    Exec("INSERT INTO connclients (cid, organization, username, accesscode, connflags, relayid) VALUES (" +
         std::to_string(id) + "," + voro_test::Lit(company) + "," + voro_test::Lit(user) + "," +
         voro_test::Lit(code) + "," + std::to_string(flags) + "," + std::to_string(relay) + ")");
  }

  std::unique_ptr<VoroDBConn> _dbc;
};

// Runs each role word through all four predicates, so that a word accepted by one of them is also
// shown to be refused by those it does not belong to.
TEST_F(AccessCodeQueriesTest, RoleWords) {
  struct Case {
    const char* type;
    bool relay, join, wait, proxy;
  };
  // Trailing blanks and tabs are ignored, while leading blanks and letter case count: "monitor
  // \t" is a join type, but " encoder" and "Encoder" match nothing. The three proxy types are wait
  // types as well, so two of their columns are true. A destination type such as TelnetDest matches
  // none of the four.
  const Case kCases[] = {
      {"relay", true, false, false, false},
      {"captioner", false, true, false, false},
      {"monitor", false, true, false, false},
      {"monitor  \t", false, true, false, false},
      {"marquee", false, true, false, false},
      {"encoder", false, false, true, false},
      {"DialupProxy", false, false, true, true},
      {"TelnetProxy", false, false, true, true},
      {"QuillonProxy", false, false, true, true},
      {"TelnetDest", false, false, false, false},
      {"Encoder", false, false, false, false},
      {" encoder", false, false, false, false},
      {"admin", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(VoroDBConn::IsRelay(c.type), c.relay);
    EXPECT_EQ(VoroDBConn::IsAccessCodeJoinType(c.type), c.join);
    EXPECT_EQ(VoroDBConn::IsAccessCodeWaitType(c.type), c.wait);
    EXPECT_EQ(VoroDBConn::IsProxyAccountType(c.type), c.proxy);
  }
}

// The stored role comes back without its trailing blanks, and an account that does not exist gives
// the same empty role as one whose type is all blanks. Callers cannot tell these two apart by the
// role alone.
TEST_F(AccessCodeQueriesTest, UserRoleAndVirtualDestinations) {
  Account("acme", "mon", "monitor   ");
  Account("acme", "blank", "   ");
  Account("acme", "d1", "DialupDest");
  Account("acme", "d2", "TelnetDest\t");
  Account("acme", "d3", "QuillonDest");
  Account("acme", "px", "TelnetProxy");
  Account("O'Neil", "a\\b", "captioner");
  struct Case {
    const char* name;
    std::string company, user, role;
    bool destination;
  };
  // The destination check also has to ignore padding: "TelnetDest\t" reads as "TelnetDest" and
  // counts as a destination. The over-long pair has 60 + 41 = 101 characters and is answered like
  // a missing account.
  const Case kCases[] = {
      {"monitor with trailing blanks is a join type", "acme", "mon", "monitor", false},
      {"all blanks", "acme", "blank", "", false},
      {"dial-up destination", "acme", "d1", "DialupDest", true},
      {"telnet destination with a tab", "acme", "d2", "TelnetDest", true},
      {"Quillon destination", "acme", "d3", "QuillonDest", true},
      {"a proxy is no destination", "acme", "px", "TelnetProxy", false},
      {"quote and backslash", "O'Neil", "a\\b", "captioner", false},
      {"no account", "acme", "nobody", "", false},
      {"too long", std::string(60, 'c'), std::string(41, 'u'), "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_dbc->DB_GetUserRole(c.company, c.user), c.role);
    EXPECT_EQ(_dbc->DB_IsVirtualDestinationAccount(c.company, c.user), c.destination);
  }
  // The stored word is "monitor" with three blanks after it; this ties the two halves together,
  // since the role as read can go straight into the role predicates.
  EXPECT_TRUE(VoroDBConn::IsAccessCodeJoinType(_dbc->DB_GetUserRole("acme", "mon")));
}

// Reads the same code in three ways: language number, active captioner and the full details
// record. The sessions table supplies the service and connac the live captioner and encoder, so a
// code without a connac row still exists and simply reports 0 for both ids.
TEST_F(AccessCodeQueriesTest, CodeDetailsAndLiveState) {
  Exec("INSERT INTO sessions (agency, accesscode, service) VALUES ('acme', 'zero', 0), ('acme', 'one', 1), "
       "('acme', 'three', 3), ('acme', 'live', 2), ('acme', 'nulls', 4), ('O''x', 'q''uote', 5);"
       "INSERT INTO connac VALUES ('acme', 'live', 7, 8), ('acme', 'nulls', NULL, NULL), ('O''x', 'q''uote', 9, 0)");
  struct Case {
    const char* name;
    std::string agency, code;
    int language;
    bool exists;
    uint32_t service, captioner, encoder;
  };
  // Service 0 is where the look-ups differ: the language number becomes 1 while the details keep
  // the stored 0. An unknown code gives language 1 and service 1 but no ids. The live row ('acme',
  // 'live', 7, 8) yields captioner 7 and encoder 8 for acme and nothing for the company "other".
  const Case kCases[] = {
      {"service 0", "acme", "zero", 1, true, 0, 0, 0},
      {"service 1", "acme", "one", 1, true, 1, 0, 0},
      {"service 3, no live state", "acme", "three", 3, true, 3, 0, 0},
      {"live state", "acme", "live", 2, true, 2, 7, 8},
      {"NULL ids read as 0", "acme", "nulls", 4, true, 4, 0, 0},
      {"quotes", "O'x", "q'uote", 5, true, 5, 9, 0},
      {"unknown code", "acme", "none", 1, false, 1, 0, 0},
      {"code of another company", "other", "live", 1, false, 1, 0, 0},
      {"too long", std::string(60, 'a'), std::string(41, 'b'), 1, false, 1, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_dbc->GetLanguageNumber(c.agency, c.code), c.language);
    EXPECT_EQ(_dbc->GetActiveCaptioner(c.agency, c.code), static_cast<int>(c.captioner));
    access_code_details d;
    d.company = c.agency;
    d.accesscode = c.code;
    // 77 is a marker that appears in no row. It shows that these fields are overwritten even when
    // the code is not found: service then becomes 1 and the captioner 0, so no old value is left
    // in the record.
    d.service = 77;
    d.current_active_captioner = 77;
    EXPECT_EQ(_dbc->GetAccessCodeDataByName(d), c.exists);
    EXPECT_EQ(d._bfilled, c.exists);
    EXPECT_EQ(d.service, c.service);
    EXPECT_EQ(d.current_active_captioner, c.captioner);
    EXPECT_EQ(d.current_primary_encoder, c.encoder);
    // Company and code are the key of the look-up and must come back unchanged, whether or not a
    // row was found.
    EXPECT_EQ(d.company, c.agency);
    EXPECT_EQ(d.accesscode, c.code);
  }
}

// The first two columns form the key, in the order of the arguments, and the third is the answer:
// (4, 1, 10) makes the pair 4 and 1 return 10. Both parts have to match, so 4 with 3 and 5 with 1
// give 0, as does an empty table.
TEST_F(AccessCodeQueriesTest, EncoderLiveCaptioners) {
  EXPECT_FALSE(_dbc->LiveSessionsExist());
  EXPECT_EQ(_dbc->GetEncLiveCaptioner(4, 1), 0);
  Exec("INSERT INTO encoderlivecaptioners VALUES (4, 1, 10), (4, 2, 11)");
  EXPECT_TRUE(_dbc->LiveSessionsExist());
  EXPECT_EQ(_dbc->GetEncLiveCaptioner(4, 1), 10);
  EXPECT_EQ(_dbc->GetEncLiveCaptioner(4, 2), 11);
  EXPECT_EQ(_dbc->GetEncLiveCaptioner(4, 3), 0);
  EXPECT_EQ(_dbc->GetEncLiveCaptioner(5, 1), 0);
}

// The flags are written for a login, not for one session: both sessions of acme/enc change while
// acme/other keeps its value. The new value is the old one with the set mask added and the clear
// mask then removed.
TEST_F(AccessCodeQueriesTest, StatusFlags) {
  struct Case {
    const char* name;
    uint32_t before, set, clear, after;
  };
  // First case: 2048 | 512 = 2560, and removing 3072 (1024 + 2048) leaves 512. Second case: 65 |
  // 32 = 97, and removing 64 leaves 33; bit 1 is in neither mask and survives. Clearing a bit that
  // is not set does no harm, as the third case shows.
  std::vector<Case> cases = {
      {"proxy connected over waiting", 2048, 512, 3072, 512},
      {"audio OK over an encoder's no packets", 65, 32, 64, 33},
      {"nothing to clear", 1, 32, 64, 33},
      {"both masks empty", 0x111, 0, 0, 0x111},
  };
  // The status reports' own masks keep each group to one bit.
  for (const auto& change : kStatusFlagChanges) {
    // Starts with all six bits on, 3681 in decimal, so that each of these bits named in the clear
    // mask has something to remove. The expected value is worked out from the change's own masks,
    // which means new entries in kStatusFlagChanges are covered without an edit here.
    cases.push_back({change.status, 0x1 | 0x20 | 0x40 | 0x200 | 0x400 | 0x800, change.set, change.clear,
                     ((0x1 | 0x20 | 0x40 | 0x200 | 0x400 | 0x800) | change.set) & ~change.clear});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session ids 1 to 3 are used again in each case, and the flags written by the case before
    // must not be the starting point of this one.
    Exec("TRUNCATE connclients");
    Session(1, "acme", "enc", "", c.before, 3);
    Session(2, "acme", "enc", "", c.before, 4);
    Session(3, "acme", "other", "", c.before, 4);
    _dbc->WriteStatusFlags("acme", "enc", c.set, c.clear);
    // Ordering by cid gives the expected string a fixed form: sessions 1 and 2 hold the new value
    // and session 3 the old one. In the first case that is "512,512,2048".
    EXPECT_EQ(Q("SELECT string_agg(connflags::text, ',' ORDER BY cid) FROM connclients"),
              std::to_string(c.after) + "," + std::to_string(c.after) + "," + std::to_string(c.before));
    EXPECT_EQ(_dbc->GetStatusFlags("acme", "enc"), static_cast<int>(c.after));
  }
  // A login without a session reads as 0, the same as a session with no flags set.
  EXPECT_EQ(_dbc->GetStatusFlags("acme", "nobody"), 0);
}

// Both look-ups take names of up to 50 characters. The 50-character rows exist so that the limit
// is tried on both sides, at 50 and at 51.
TEST_F(AccessCodeQueriesTest, CompanyCodesAndEventCodes) {
  const std::string company50(50, 'c');
  Exec("INSERT INTO sessions (agency, accesscode) VALUES ('acme', 'news'), ('acme', 'sports'), ('other', 'x'), ('" +
       company50 + "', 'long');"
       "INSERT INTO marqueeevents VALUES ('E1', 'acme', 'news', 'Breaking'), ('" +
       std::string(50, 'e') + "', 'acme', 'sports', 'Fifty')");
  auto codes = _dbc->GetCompanyACList("acme");
  // The order of the codes is not part of what is checked, so the list is sorted before it is
  // compared.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"news", "sports"}));
  EXPECT_EQ(_dbc->GetCompanyACList(company50), std::vector<std::string>{"long"});
  // One character more than the stored name. If the name were cut to 50 characters instead of
  // being refused, this would find the code "long".
  EXPECT_TRUE(_dbc->GetCompanyACList(company50 + "c").empty());
  EXPECT_TRUE(_dbc->GetCompanyACList("nobody").empty());

  struct Case {
    const char* name;
    std::string code;
    bool found;
    std::string company, accessCode, banner;
  };
  // The 51-character code starts with the stored 50-character one, so cutting it short would
  // wrongly return the "Fifty" row.
  const Case kCases[] = {
      {"known code", "E1", true, "acme", "news", "Breaking"},
      {"50 characters", std::string(50, 'e'), true, "acme", "sports", "Fifty"},
      {"51 characters", std::string(51, 'e'), false, "untouched", "untouched", "untouched"},
      {"unknown code", "E2", false, "untouched", "untouched", "untouched"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Filling the outputs beforehand shows that a failed look-up leaves all three alone. A caller
    // may therefore keep its own defaults in them and go by the return value.
    std::string company = "untouched", accessCode = "untouched", banner = "untouched";
    EXPECT_EQ(_dbc->GetEventCodeMapping(c.code, company, accessCode, banner), c.found);
    EXPECT_EQ(company, c.company);
    EXPECT_EQ(accessCode, c.accessCode);
    EXPECT_EQ(banner, c.banner);
  }
}

// A session may only move to a code of its own company. The company is taken from the stored
// session and not from the agency argument, which shows up only in the log line.
TEST_F(AccessCodeQueriesTest, ChangeAccessCode) {
  Exec("INSERT INTO sessions (agency, accesscode) VALUES ('acme', 'news'), ('other', 'sports'), ('acme', 'it''s');");
  struct Case {
    const char* name;
    std::string agency, code;
    bool result;
    std::string stored;
    const char* log;
  };
  // Session 1 belongs to acme. Asking for other/sports fails although that row exists, because
  // acme has no sports, while other/news succeeds because acme has news. Each refusal leaves the
  // stored code at "start".
  const Case kCases[] = {
      {"own company's code", "acme", "news", true, "news", nullptr},
      {"code with a quote", "acme", "it's", true, "it's", nullptr},
      {"code only in another company", "other", "sports", false, "start", "access code other sports does not exist\n"},
      {"agency given is not trusted", "other", "news", true, "news", nullptr},
      {"unknown code", "acme", "weather", false, "start", "access code acme weather does not exist\n"},
      {"too long", std::string(60, 'a'), std::string(41, 'b'), false, "start",
       "WARNING: access code requested is inappropriately long.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec("TRUNCATE connclients");
    // The session is put back for each case, since an accepted change has overwritten "start" with
    // the new code.
    Session(1, "acme", "cap", "start", 0, 2);
    LogCapture log;
    EXPECT_EQ(_dbc->DB_ChangeAccessCode(1, c.agency, c.code), c.result);
    EXPECT_EQ(Q("SELECT accesscode FROM connclients WHERE cid=1"), c.stored);
    // A null log means that the case makes no statement about the log; it does not mean the log
    // has to be empty.
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
  LogCapture log;
  // The code exists but session 99 does not. The caller gets the same answer and the same message
  // as for an unknown code.
  EXPECT_FALSE(_dbc->DB_ChangeAccessCode(99, "acme", "news"));
  EXPECT_TRUE(log.Contains("access code acme news does not exist\n"));
}

// A code names one primary encoder account in its sessions row and any number of others in
// secondaryencoders, possibly of another company. The first half checks the lists, the second that
// DB_ReadEncoderTargets also brings along each account's role and sessions for later look-ups.
TEST_F(AccessCodeQueriesTest, EncoderAccountsOfACode) {
  Exec("INSERT INTO sessions VALUES ('acme', 'news', 1, 'acme', 'enc1'), ('acme', 'bare', 1, '', ''),"
       "('acme', 'solo', 1, 'acme', 'enc1');"
       "INSERT INTO secondaryencoders VALUES ('acme', 'news', 'acme', 'enc2'), ('acme', 'news', 'partner', 'enc3'),"
       "('acme', 'bare', 'acme', 'enc2')");
  using Accounts = std::vector<AccountName>;
  struct Case {
    const char* name;
    std::string agency, code;
    AccountName primary;
    Accounts targets;
  };
  // An empty primary, as for "bare", is left out of the targets instead of appearing as a blank
  // account, so the first target is the primary only where one is configured.
  const Case kCases[] = {
      {"primary then secondaries", "acme", "news", {"acme", "enc1"},
       {{"acme", "enc1"}, {"acme", "enc2"}, {"partner", "enc3"}}},
      {"no primary", "acme", "bare", {"", ""}, {{"acme", "enc2"}}},
      {"primary only", "acme", "solo", {"acme", "enc1"}, {{"acme", "enc1"}}},
      {"unknown code", "acme", "none", {}, {}},
      {"too long", std::string(60, 'a'), std::string(41, 'b'), {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_dbc->DB_GetPreferredPrimaryLogin(c.agency, c.code), c.primary);
    auto targets = _dbc->DB_GetACTargetAccounts(c.agency, c.code);
    // DB_ReadEncoderTargets is handed the primary from the look-up above and must list what
    // DB_GetACTargetAccounts lists. The comparison comes before the sort below, so the order
    // counts too.
    EXPECT_EQ(_dbc->DB_ReadEncoderTargets(c.agency, c.code, c.primary), targets) << "same accounts, same order";
    // Only the entries after the first are sorted. The primary has to be first already, and
    // sorting the whole list would hide it standing in the wrong place.
    if (targets.size() > 1) std::sort(targets.begin() + 1, targets.end());
    EXPECT_EQ(targets, c.targets);
  }
  // Read along: each account's role and sessions, as their own look-ups give them.
  Account("acme", "enc1", "encoder ");
  Account("partner", "enc3", "TelnetDest");
  Session(7, "acme", "enc1", "news", 1, 2);
  Session(8, "acme", "enc1", "news", 1, 2);
  Session(9, "acme", "enc2", "news", 1, 2);
  // Role and session ids of each target, in target order. They are collected while no cache scope
  // is open, so they come from the database and can serve as the reference.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> fresh;
  for (const AccountName& a : _dbc->DB_GetACTargetAccounts("acme", "news")) {
    fresh.emplace_back(_dbc->DB_GetUserRole(a.first, a.second), _dbc->DB_GetIDsMatchingLogin(a.first, a.second));
  }
  // The scope has to be open before the targets are read, because outside a scope nothing that
  // comes along is kept.
  const VoroDBConn::RequestCacheScope scope(*_dbc);
  const auto read = _dbc->DB_ReadEncoderTargets("acme", "news", {"acme", "enc1"});
  // Sent through _admin, so _dbc does not notice. A look-up that went to the database from here on
  // would find the role "monitor" for enc1 and enc3 and no sessions at all; matching the earlier
  // answers is possible only from memory.
  Exec("UPDATE login SET usertype='monitor'; DELETE FROM connclients");
  ASSERT_EQ(read.size(), fresh.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(read[i].second);
    EXPECT_EQ(_dbc->DB_GetUserRole(read[i].first, read[i].second), fresh[i].first);
    EXPECT_EQ(_dbc->DB_GetIDsMatchingLogin(read[i].first, read[i].second), fresh[i].second);
  }
  // The primary's role was stored as "encoder " and is compared without the blank. Two sessions
  // under one login are both listed.
  EXPECT_EQ(fresh[0], (std::pair<std::string, std::vector<uint32_t>>{"encoder", {7, 8}}));
  EXPECT_EQ(fresh[2].first, "TelnetDest");
}

// Adds destinations and proxies of each kind on top of the empty tables. Only accounts are created
// here; each test adds the proxy sessions itself, so that it decides which proxies are free.
class ProxyTest : public AccessCodeQueriesTest {
 protected:
  void SetUp() override {
    AccessCodeQueriesTest::SetUp();
    Account("acme", "dest", "TelnetDest");
    Account("acme", "ddest", "DialupDest");
    Account("acme", "qdest", "QuillonDest");
    Account("acme", "enc", "encoder");
    // The trailing blank is deliberate: account "a" is the proxy expected to be chosen first,
    // which works only if matching ignores the padding.
    Account("acme", "a", "TelnetProxy ");
    Account("acme", "b", "TelnetProxy");
    Account("acme", "c", "TelnetProxy");
    Account("acme", "dp", "DialupProxy");
    Account("other", "x", "TelnetProxy");
    // One endpoint row holds the settings for all connection kinds side by side. The three rows
    // differ in each column, so a test can tell from a value both which row and which columns were
    // read.
    Exec("INSERT INTO namedendpoints VALUES ('acme', 'dest', 'host', '23', 'user', 'pw', '555', 'ATZ', 'q', '9'),"
         "('acme', 'ddest', 'h2', '24', 'u2', 'p2', '556', 'ATX', 'q2', '10'),"
         "('acme', 'qdest', 'h3', '25', 'u3', 'p3', '557', 'ATY', 'q3', '11')");
  }
};

// An existing assignment is returned as it stands. Otherwise a free proxy is taken, but only when
// the caller allows it. Free means of the matching kind, of the same company, on a relay and not
// assigned to another destination. The result is the proxy's session id, or 0.
TEST_F(ProxyTest, MatchingAProxyToADestination) {
  struct Case {
    const char* name;
    std::string setup;
    std::string company, dest;
    bool assign;
    int result;
    const char* log;
    std::string assignments;  // proxyid:destname after the call
  };
  // Sessions: 11 b and 12 a (free telnet proxies on relays), 13 c not on a
  // relay, 14 dial-up proxy, 15 another company's telnet proxy.
  const std::string sessions =
      "INSERT INTO connclients (cid, organization, username, relayid) VALUES (11, 'acme', 'b', 2), "
      "(12, 'acme', 'a', 2), (13, 'acme', 'c', 0), (14, 'acme', 'dp', 2), (15, 'other', 'x', 2)";
  // The first case takes 12 although 11 is lower: 12 is user "a" and 11 is user "b", so the choice
  // does not go by session id. With 12 assigned, 11 is next. With both taken the answer is 0,
  // since 13 is on no relay, 14 is a dial-up proxy and 15 belongs to another company.
  const Case kCases[] = {
      {"two free proxies b and a: a is taken", "", "acme", "dest", true, 12,
       "INFO: proxy client 12 assigned to destination acme dest in DB\n", "12:dest"},
      {"only looking finds none", "", "acme", "dest", false, 0, nullptr, ""},
      {"already assigned", "INSERT INTO proxyendpointassignments VALUES (11, 'acme', 'dest')", "acme", "dest", true,
       11, "INFO: proxy client 11 already assigned to destination acme dest\n", "11:dest"},
      {"already assigned, only looking", "INSERT INTO proxyendpointassignments VALUES (11, 'acme', 'dest')", "acme",
       "dest", false, 11, nullptr, "11:dest"},
      {"an assigned proxy is not free", "INSERT INTO proxyendpointassignments VALUES (12, 'acme', 'zzz')", "acme",
       "dest", true, 11, nullptr, "11:dest,12:zzz"},
      {"none free", "INSERT INTO proxyendpointassignments VALUES (11, 'acme', 'x1'), (12, 'acme', 'x2')", "acme",
       "dest", true, 0, "WARNING: no available proxies for requested destination acme dest!\n", "11:x1,12:x2"},
      {"dial-up destination takes the dial-up proxy", "", "acme", "ddest", true, 14, nullptr, "14:ddest"},
      {"no Quillon proxy at all", "", "acme", "qdest", true, 0,
       "WARNING: no available proxies for requested destination acme qdest!\n", ""},
      {"not a destination", "", "acme", "enc", true, 0, "WARNING: acme enc not a named proxy destination\n", ""},
      {"unknown account", "", "acme", "ghost", true, 0, "WARNING: acme ghost not a named proxy destination\n", ""},
      {"too long", "", std::string(60, 'a'), std::string(41, 'b'), true, 0, nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A successful case leaves an assignment behind, which would make that proxy unavailable to
    // the next one.
    Exec("TRUNCATE connclients, proxyendpointassignments;" + sessions);
    if (!c.setup.empty()) Exec(c.setup);
    LogCapture log;
    EXPECT_EQ(_dbc->DB_MatchAvailableProxyToDestination(c.company, c.dest, c.assign), c.result);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    // string_agg over no rows gives NULL, so coalesce turns "no assignments" into an empty string.
    // Reading the whole table also catches an assignment written for the wrong destination or by a
    // call that was only looking.
    EXPECT_EQ(Q("SELECT coalesce(string_agg(proxyid || ':' || destname, ',' ORDER BY proxyid), '') "
                "FROM proxyendpointassignments"),
              c.assignments);
  }
}

// Checks the rule that matters when requests overlap: one proxy serves one destination. Which
// destinations win is left open, because it depends on how the threads happen to run.
TEST_F(ProxyTest, ConcurrentAssignmentsNeverShareAProxyOrADestination) {
  // Eight destinations, three free proxies, eight threads with their own
  // connections assigning at once, several rounds.
  std::string sessions = "INSERT INTO connclients (cid, organization, username, relayid) VALUES "
                         "(11, 'acme', 'a', 2), (12, 'acme', 'b', 2), (13, 'acme', 'c', 2)";
  for (int i = 0; i < 8; ++i) Account("acme", "t" + std::to_string(i), "TelnetDest");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Exec("TRUNCATE connclients, proxyendpointassignments;" + sessions);
    // -1 cannot be mistaken for the 0 of "no proxy". Each thread writes only its own element, so
    // the vector needs no lock.
    std::vector<int> results(8, -1);
    // All connections are opened before the first thread starts, so that connecting does not
    // spread the assignments out in time. They are owned here and outlive the threads, which are
    // joined below.
    std::vector<std::unique_ptr<VoroDBConn>> conns;
    for (int i = 0; i < 8; ++i) {
      conns.push_back(voro_test::ConnectWithOps(*_db, nullptr));
      ASSERT_NE(conns.back(), nullptr);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value because the loop moves on while the thread runs. The rest
      // is captured by reference and stays alive until the joins.
      threads.emplace_back([&, i] {
        results[i] = conns[i]->DB_MatchAvailableProxyToDestination("acme", "t" + std::to_string(i), true);
      });
    }
    // The results may be read only after every thread has finished.
    for (auto& t : threads) t.join();
    std::set<int> proxies;
    int assigned = 0;
    for (int i = 0; i < 8; ++i) {
      if (results[i] == 0) continue;
      ++assigned;
      // insert reports false in second when the id is already in the set, which means two
      // destinations were given the same proxy.
      EXPECT_TRUE(proxies.insert(results[i]).second) << "proxy " << results[i] << " handed out twice";
      EXPECT_EQ(Q("SELECT proxyid FROM proxyendpointassignments WHERE destname='t" + std::to_string(i) + "'"),
                std::to_string(results[i]));
    }
    // With three free proxies at most three calls can succeed. Fewer are accepted, since a call
    // may come back empty-handed when it competes with others, but at least one has to get
    // through.
    EXPECT_GE(assigned, 1);
    EXPECT_LE(assigned, 3);
    // The rows must match the calls that reported a proxy, so a call that returned 0 has not left
    // an assignment behind.
    EXPECT_EQ(Q("SELECT count(*) FROM proxyendpointassignments"), std::to_string(assigned));
  }
}

// Looks from the proxy's side: which destination it serves and what it needs to connect there. The
// first parameter is the destination's name, and the proxy's type decides which endpoint columns
// follow.
TEST_F(ProxyTest, ProxyDestinationsAndConnectParameters) {
  Exec("INSERT INTO connclients (cid, organization, username, relayid) VALUES (11, 'acme', 'a', 2), "
       "(14, 'acme', 'dp', 2), (16, 'acme', 'q', 2);"
       "INSERT INTO proxyendpointassignments VALUES (11, 'acme', 'dest'), (14, 'acme', 'ddest'), "
       "(16, 'acme', 'qdest'), (17, 'acme', 'nowhere')");
  struct Case {
    const char* name;
    uint32_t proxy;
    const char* usertype;
    AccountName destination;
    std::vector<std::string> params;
  };
  // Telnet takes host, port, user and password; dial-up takes the fifth and sixth settings, here
  // 556 and ATX; Quillon takes the last two, q3 and 11. Session 17 has an assignment but no
  // endpoint row, so its destination is known while its parameter list is empty.
  const Case kCases[] = {
      {"telnet", 11, "TelnetProxy", {"acme", "dest"}, {"dest", "host", "23", "user", "pw"}},
      {"telnet, padded type", 11, "TelnetProxy  ", {"acme", "dest"}, {"dest", "host", "23", "user", "pw"}},
      {"dial-up", 14, "DialupProxy", {"acme", "ddest"}, {"ddest", "556", "ATX"}},
      {"Quillon", 16, "QuillonProxy", {"acme", "qdest"}, {"qdest", "q3", "11"}},
      {"another type gets the name only", 11, "encoder", {"acme", "dest"}, {"dest"}},
      {"destination without endpoint row", 17, "TelnetProxy", {"acme", "nowhere"}, {}},
      {"no assignment", 18, "TelnetProxy", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the id and the type are filled in, which is all the parameter look-up needs. The same
    // session 11 can therefore be tried as a telnet proxy and as an encoder.
    client_info proxy(c.proxy);
    proxy.usertype = c.usertype;
    EXPECT_EQ(_dbc->DB_GetDestinationForProxy(c.proxy), c.destination);
    EXPECT_EQ(_dbc->DB_GetProxyConnectParams(proxy), c.params);
  }
  LogCapture log;
  _dbc->DB_CancelProxyAssociation(11);
  EXPECT_TRUE(log.Contains("Removing proxy assignment for proxy 11\n"));
  EXPECT_EQ(_dbc->DB_GetDestinationForProxy(11), AccountName());
  // Four assignments were inserted and one was cancelled; those of the other proxies stay.
  EXPECT_EQ(Q("SELECT count(*) FROM proxyendpointassignments"), "3");
}

// Turns a code's configured encoder accounts into session ids. An ordinary encoder gives its own
// session, a destination the session of the proxy assigned to it, and an account without a session
// is logged and skipped.
TEST_F(ProxyTest, OnlineEncodersOfACode) {
  Exec("INSERT INTO sessions VALUES ('acme', 'news', 1, 'acme', 'enc'), ('acme', 'px', 1, 'acme', 'dest');"
       "INSERT INTO secondaryencoders VALUES ('acme', 'news', 'acme', 'dest'), ('acme', 'news', 'acme', 'offline')");
  struct Case {
    const char* name;
    std::string setup;
    std::string code;
    bool mayAssign;
    std::vector<uint32_t> encoders;
    std::vector<uint32_t> assigned;
    std::vector<std::string> logs;
  };
  const std::string offline =
      "encoder destination acme offline is referenced in access code acme news but not currently online\n";
  // In the first case enc gives 5, dest has no proxy yet and gets 12, and "offline" is only
  // logged: {5, 12}. Without permission to assign, dest is left out. With 11 already assigned it
  // is listed even though assigning is not allowed. Without proxy sessions a warning is logged and
  // 5 remains.
  const Case kCases[] = {
      {"encoder and a proxy assigned on the way", "", "news", true, {5, 12}, {12},
       {offline, "INFO: proxy client 12 assigned to destination acme dest in DB\n"}},
      {"not allowed to assign", "", "news", false, {5}, {}, {offline}},
      {"proxy already assigned", "INSERT INTO proxyendpointassignments VALUES (11, 'acme', 'dest')", "news", false,
       {5, 11}, {}, {offline}},
      {"no proxy to assign", "DELETE FROM connclients WHERE cid IN (11, 12)", "news", true, {5}, {},
       {"WARNING: could not assign proxy for destination acme dest\n"}},
      {"primary is the destination", "", "px", true, {12}, {12}, {}},
      {"unknown code", "", "none", true, {}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The encoder's session 5 has relay 0 and is still expected in the result, so being on a relay
    // is not required here.
    Exec("TRUNCATE connclients, proxyendpointassignments;"
         "INSERT INTO connclients (cid, organization, username, relayid) VALUES (5, 'acme', 'enc', 0), "
         "(11, 'acme', 'b', 2), (12, 'acme', 'a', 2)");
    if (!c.setup.empty()) Exec(c.setup);
    LogCapture log;
    std::vector<uint32_t> assigned;
    // The pointer has two roles: a null one forbids assigning, and a valid one collects the
    // proxies assigned during the call, so that the caller knows which sessions have just been
    // given work.
    auto encoders = _dbc->DB_GetAccessCodeOnlineEncoders("acme", c.code, c.mayAssign ? &assigned : nullptr);
    EXPECT_EQ(encoders, c.encoders);
    EXPECT_EQ(assigned, c.assigned);
    for (const auto& line : c.logs) EXPECT_TRUE(log.Contains(line)) << line << log.Text();
  }
}

// The list has two parts: first the members, from the code's own company and the companies it is
// shared with, then its encoders. Each part is checked by itself because they follow different
// rules.
TEST_F(AccessCodeQueriesTest, MemberListOfACode) {
  // acme/news is shared with reader company "partner"; both have a live
  // state row with an active captioner.
  Account("acme", "enc", "encoder");
  Account("acme", "enc2", "encoder");
  Account("acme", "enc3", "encoder");
  Account("acme", "dest", "TelnetDest");
  Account("acme", "px", "TelnetProxy");
  Exec("INSERT INTO sessions VALUES ('acme', 'news', 1, 'acme', 'enc');"
       "INSERT INTO secondaryencoders VALUES ('acme', 'news', 'acme', 'enc2'), ('acme', 'news', 'acme', 'enc3'),"
       "('acme', 'news', 'acme', 'dest'), ('acme', 'news', 'acme', 'gone');"
       "INSERT INTO sharedsessions VALUES ('acme', 'news', 'partner'), ('acme', 'other', 'third');"
       "INSERT INTO connac VALUES ('acme', 'news', 1, 5), ('partner', 'news', 3, 0);"
       "INSERT INTO proxyendpointassignments VALUES (8, 'acme', 'dest')");
  // Flags 0 are stored for session 1. The active-captioner flag expected below is added from the
  // connac row and is not part of the session's own flags.
  Session(1, "acme", "cap", "news", 0, 2);
  Session(2, "acme", "mon", "news", 256, 2);
  Session(3, "partner", "pcap", "news", 0, 2);
  Session(4, "third", "tcap", "news", 0, 2);  // shares another code only
  Session(9, "acme", "idle", "news", 0, 0);   // not on a relay
  Session(5, "acme", "enc", "", 33, 2);
  Session(6, "acme", "enc2", "", 1, 0);  // logged in, not attached
  Session(8, "acme", "px", "", 512, 2);
  LogCapture log;
  auto users = _dbc->GetACUserInfo("acme", "news");
  // The connac rows name captioner 1 for acme and 3 for partner. That conflict is reported once,
  // and only session 1, from the company that was asked for, is marked as active.
  EXPECT_EQ(log.Count("ACUserInfo Warning: Multiple active captioners across shares of AC acme news\n"), 1);
  // The members come first in the list. The min keeps the range within bounds should fewer than
  // three users come back, so that the test then fails in the comparison.
  std::vector<DavAde::UserInfo> members(users.begin(), users.begin() + std::min<size_t>(users.size(), 3));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.cID < b.cID; });
  const std::vector<DavAde::UserInfo> kMembers = {
      DavAde::UserInfo(1, "acme", "cap", kUserFlagActiveCaptioner),
      DavAde::UserInfo(2, "acme", "mon", 256),
      DavAde::UserInfo(3, "partner", "pcap", 0),
  };
  EXPECT_EQ(members, kMembers);
  // Encoder accounts in configured order: the primary (attached), enc2
  // (offline), the destination through its proxy; enc3 and gone have no session.
  const std::vector<DavAde::UserInfo> kEncoders = {
      DavAde::UserInfo(5, "acme", "enc", 33 | kConnFlagEncoder | kUserFlagPrimaryEncoder),
      DavAde::UserInfo(6, "acme", "enc2", kConnFlagEncoder | kUserFlagDestinationOffline),
      DavAde::UserInfo(8, "acme", "dest", 512 | kConnFlagEncoder),
  };
  // Three members and three encoders. This has to be a fatal check, because the next line steps
  // three elements into the list.
  ASSERT_EQ(users.size(), 6u);
  std::vector<DavAde::UserInfo> encoders(users.begin() + 3, users.end());
  // The sort starts after the first encoder, so the primary's leading place is still being
  // checked.
  std::sort(encoders.begin() + 1, encoders.end(), [](const auto& a, const auto& b) { return a.cID < b.cID; });
  EXPECT_EQ(encoders, kEncoders);
  EXPECT_TRUE(_dbc->GetACUserInfo(std::string(60, 'a'), std::string(41, 'b')).empty());
}

// Compares two views of an encoder's codes. DB_GetActiveACsForPrimary goes by the live encoder id
// in connac, while the other two go by the accounts configured for a code and keep only codes that
// have a connac row.
TEST_F(AccessCodeQueriesTest, ActiveCodesReferencingAnEncoder) {
  Account("acme", "enc", "encoder");
  Account("acme", "px", "TelnetProxy");
  Exec("INSERT INTO sessions VALUES ('acme', 'news', 1, 'acme', 'enc'), ('acme', 'idle', 1, 'acme', 'enc'),"
       "('acme', 'sports', 1, 'acme', 'dest'), ('acme', 'weather', 1, 'acme', 'x');"
       "INSERT INTO secondaryencoders VALUES ('acme', 'weather', 'acme', 'enc'), ('acme', 'sports', 'acme', 'enc');"
       "INSERT INTO connac VALUES ('acme', 'news', 0, 5), ('acme', 'sports', 0, 5), ('acme', 'weather', 0, 0);"
       "INSERT INTO proxyendpointassignments VALUES (7, 'acme', 'dest')");
  Session(5, "acme", "enc", "", 1, 2);
  Session(7, "acme", "px", "", 0, 2);
  using Codes = std::vector<AccountName>;
  auto Sorted = [](Codes v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Both news and sports have 5 as their live encoder. For sports that differs from the configured
  // primary, "dest", which is why sports moves to the secondary list in the cases below.
  EXPECT_EQ(Sorted(_dbc->DB_GetActiveACsForPrimary(5)), (Codes{{"acme", "news"}, {"acme", "sports"}}));
  EXPECT_TRUE(_dbc->DB_GetActiveACsForPrimary(6).empty());
  struct Case {
    const char* name;
    uint32_t id;
    bool prefilled;
    Codes primary, secondary;
    const char* warning;
  };
  // The code "idle" names enc as its primary but has no connac row, so it is not active. For
  // weather a row with encoder 0 is enough. Proxy 7 is looked up as acme/dest, the account it is
  // assigned to, which is the primary of sports and secondary nowhere.
  const Case kCases[] = {
      {"encoder", 5, false, {{"acme", "news"}}, {{"acme", "sports"}, {"acme", "weather"}}, nullptr},
      {"encoder record already filled", 5, true, {{"acme", "news"}}, {{"acme", "sports"}, {"acme", "weather"}},
       nullptr},
      {"proxy stands for its destination", 7, false, {{"acme", "sports"}}, {}, nullptr},
      {"unknown session", 99, false, {}, {}, "WARNING: encoder 99 queried for getactiveacs but not in our db\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The record may hold just the id or may have been read in full; both must give the same
    // codes.
    client_info rec(c.id);
    if (c.prefilled) {
      ASSERT_TRUE(_dbc->GetClientDataByID(rec));
    }
    LogCapture log;
    EXPECT_EQ(Sorted(_dbc->DB_GetActiveACsReferencingPrimaryEncoder(rec)), c.primary);
    // A second record, so that whatever the first call does to its argument cannot help this one.
    client_info rec2(c.id);
    if (c.prefilled) {
      ASSERT_TRUE(_dbc->GetClientDataByID(rec2));
    }
    EXPECT_EQ(Sorted(_dbc->DB_GetActiveACsReferencingSecondaryEncoder(rec2)), c.secondary);
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.Contains(c.warning)) << log.Text();
      // Each of the two look-ups has its own warning for an unknown session; the id 99 is written
      // out because only that case expects warnings.
      EXPECT_TRUE(log.Contains("WARNING: encoder id 99 queried in sec encoder reference but not in our db\n"));
    }
  }
}

// Covers who counts as being in a code, with and without extra memberships from multiac, then how
// many sessions listen to an encoder, and last how its live encoder is replaced.
TEST_F(AccessCodeQueriesTest, MembersListeningAndPrimaryEncoder) {
  Session(1, "acme", "cap", "news", 0, 2);
  Session(2, "acme", "mon", "sports", 256, 2);
  Session(3, "acme", "off", "news", 0, 0);
  Session(4, "acme", "mon2", "weather", 256, 0);
  Session(5, "other", "cap", "news", 0, 2);
  // Session 2 sits in sports and is in news only through multiac. Session 4 has the same kind of
  // row but no relay. Session 1 has a row for the code it is already in, which must not make it
  // appear twice.
  Exec("INSERT INTO multiac VALUES (2, 'acme', 'news', 1, 0), (4, 'acme', 'news', 1, 1), (1, 'acme', 'news', 0, 0);"
       "INSERT INTO currentlink VALUES (1, 9, 64), (2, 9, 64), (3, 9, 128), (1, 8, 64);"
       "INSERT INTO connac VALUES ('acme', 'news', 0, 0)");
  auto Sorted = [](std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Of the sessions whose own code is news, 3 is not on a relay and 5 belongs to another company,
  // which leaves 1. Asking for extra memberships adds 2 but not 4.
  EXPECT_EQ(Sorted(_dbc->DB_GetUsersInAccessCode("acme", "news", false)), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Sorted(_dbc->DB_GetUsersInAccessCode("acme", "news", true)), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(_dbc->DB_GetUsersInAccessCode(std::string(60, 'a'), std::string(41, 'b'), true).empty());
  // Three links lead to 9, but the one with 128 is not an audio link in this count; the two with
  // 64 are.
  EXPECT_EQ(_dbc->DB_GetAudioListenCount(9), 2);
  EXPECT_EQ(_dbc->DB_GetAudioListenCount(8), 1);
  EXPECT_EQ(_dbc->DB_GetAudioListenCount(7), 0);
  EXPECT_TRUE(_dbc->DB_UpdatePrimaryEncoder(6, "acme", "news"));
  EXPECT_EQ(Q("SELECT primeencid FROM connac WHERE accesscode='news'"), "6");
  // The encoder can only be set on a live row. There is none for sports, and false tells the
  // caller that nothing was changed.
  EXPECT_FALSE(_dbc->DB_UpdatePrimaryEncoder(6, "acme", "sports"));
  EXPECT_FALSE(_dbc->DB_UpdatePrimaryEncoder(6, std::string(60, 'a'), std::string(41, 'b')));
}

// A request names what the session gives up. Audio and commands each switch off one column,
// whereas giving up monitoring removes the membership row altogether.
TEST_F(AccessCodeQueriesTest, DisconnectingAnExtraMembership) {
  struct Case {
    const char* name;
    bool monitor, audio, commands;
    bool exists;
    bool result;
    std::string row;  // audio:rxcmds, "" when deleted
    const char* log;
  };
  // The row starts as 1:1. Audio alone gives 0:1, commands alone 1:0 and both 0:0; a row at 0:0
  // stays in place. Monitor wins over audio, so that pair deletes the row. The result is false
  // when nothing was asked for or no row matched.
  const Case kCases[] = {
      {"audio only", false, true, false, true, true, "0:1", nullptr},
      {"commands only", false, false, true, true, true, "1:0", nullptr},
      {"audio and commands in one statement", false, true, true, true, true, "0:0", nullptr},
      {"monitor and audio deletes the row", true, true, false, true, true, "", nullptr},
      {"monitor alone deletes the row", true, false, false, true, true, "", nullptr},
      {"nothing asked", false, false, false, true, false, "1:1",
       "WARNING: multiAC disconnect message with no change parameter set - doing nothing\n"},
      {"flags of a missing row", false, true, false, false, false, "",
       "WARNING: 0 rows affected on multiAC audio/cmdrx disconnect from 3\n"},
      {"delete of a missing row", true, false, false, false, false, "",
       "WARNING: 0 rows affected on multiAC delete from 3\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same session also belongs to the code "other". That row has to survive each case as 1:1,
    // which shows that the change is limited to the code named.
    Exec("TRUNCATE multiac; INSERT INTO multiac VALUES (3, 'acme', 'other', 1, 1)");
    if (c.exists) Exec("INSERT INTO multiac VALUES (3, 'acme', 'news', 1, 1)");
    LogCapture log;
    EXPECT_EQ(_dbc->DisconnectMultiACMembership(3, "acme", "news", c.monitor, c.audio, c.commands), c.result);
    EXPECT_EQ(Q("SELECT audio || ':' || rxcmds FROM multiac WHERE cid=3 AND accesscode='news'"), c.row);
    EXPECT_EQ(Q("SELECT audio || ':' || rxcmds FROM multiac WHERE cid=3 AND accesscode='other'"), "1:1");
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

// A live row is kept as long as a session has the code as its own or as an extra membership. The
// captioner and encoder ids in the row itself do not keep it.
TEST_F(AccessCodeQueriesTest, CleanupKeepsCodesSomebodyIsIn) {
  Session(1, "acme", "cap", "news", 0, 2);
  Session(2, "acme", "enc", "", 1, 2);
  Session(3, "other", "cap", "sports", 0, 0);
  // The multiac row of session 4 alone keeps weather, and session 3 keeps other/sports without
  // being on a relay, though not acme/sports, which is another company's code. The row with the
  // empty code goes even though session 2 has an empty code, and stale goes despite its ids 7 and
  // 2.
  Exec("INSERT INTO multiac VALUES (4, 'acme', 'weather', 1, 0);"
       "INSERT INTO connac VALUES ('acme', 'news', 1, 2), ('acme', 'weather', 0, 2), ('acme', 'sports', 0, 0),"
       "('other', 'sports', 0, 0), ('acme', '', 0, 2), ('acme', 'stale', 7, 2)");
  _dbc->CleanupConnAC();
  EXPECT_EQ(Q("SELECT string_agg(agency || '/' || accesscode, ',' ORDER BY agency, accesscode) FROM connac"),
            "acme/news,acme/weather,other/sports");
}

}  // namespace

namespace {

// What one request remembers of sessions and accounts: a repeated look-up
// comes from memory, a change this connection makes to them forgets it all,
// and nothing is remembered outside a scope or after it.
class RequestCacheTest : public AccessCodeQueriesTest {
 protected:
  // One captioner account and its session 1, in code news on relay 2. The tests below start from
  // these values, so 2 is the remembered relay and any other number has come from a later change.
  void SetUp() override {
    AccessCodeQueriesTest::SetUp();
    Account("acme", "cap", "captioner");
    Session(1, "acme", "cap", "news", 0, 2);
  }
  // Changes the stored rows behind this connection's back.
  static void ElsewhereSetRelay(int relay) {
    // Goes through _admin and changes the session and the account together, so that a single step
    // makes both kinds of remembered record out of date.
    Exec("UPDATE connclients SET relayid=" + std::to_string(relay) + " WHERE cid=1;"
         "UPDATE login SET usertype='monitor'");
  }
  // Starts from an empty record each time, so the relay returned comes from the look-up. Inside a
  // scope the first call also does the remembering, which is why tests call it before they change
  // rows elsewhere.
  uint32_t Relay() {
    client_info ci(1);
    EXPECT_TRUE(_dbc->GetClientDataByID(ci));
    return ci.relay_id;
  }
};

// Each case reads, has the rows changed elsewhere, reads again from memory and then runs one
// statement on _dbc. Whether the old or the new values appear afterwards tells if that statement
// made the connection forget.
TEST_F(RequestCacheTest, RepeatedLookUpsComeFromMemoryUntilThisConnectionChangesThem) {
  struct Case {
    const char* name;
    const char* statement;  // run on the request's own connection after the first look-ups
    bool forgets;
  };
  // What counts is the statement and not the rows it hits: the updates for cid 99 and company
  // 'none' match nothing and still forget. Reading connclients does not forget, but naming it
  // inside a DELETE does. A rollback forgets because it may have undone changes the records were
  // read from.
  const Case kCases[] = {
      {"a read", "SELECT count(*) FROM connclients", false},
      {"links of other tables", "INSERT INTO currentlink VALUES (5, 6, 128)", false},
      {"a session change", "UPDATE connclients SET lostsince=NULL WHERE cid=99", true},
      {"an account change, lower case", "  update login set password='y' WHERE company='none'", true},
      {"links deleted through sessions",
       "DELETE FROM currentlink WHERE clientto IN (SELECT cid FROM connclients WHERE relayid=77)", true},
      {"a rollback", "ROLLBACK", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE connclients SET relayid=2 WHERE cid=1; UPDATE login SET usertype='captioner'");
    const VoroDBConn::RequestCacheScope scope(*_dbc);
    EXPECT_EQ(Relay(), 2u);
    EXPECT_EQ(_dbc->DB_GetUserRole("acme", "cap"), "captioner");
    ElsewhereSetRelay(3);
    EXPECT_EQ(Relay(), 2u) << "remembered";
    EXPECT_EQ(_dbc->DB_GetUserRole("acme", "cap"), "captioner") << "remembered";
    {
      // Opened and closed at once, to show that the end of a nested scope does not empty the
      // memory of the one around it.
      const VoroDBConn::RequestCacheScope inner(*_dbc);
    }
    EXPECT_EQ(Relay(), 2u) << "an inner scope keeps the outer one's records";
    AutoClearQuery q(_dbc.get(), c.statement);
    // Forgetting covers both kinds: a change to sessions also brings the account's new role, and a
    // change to accounts the session's new relay 3.
    EXPECT_EQ(Relay(), c.forgets ? 3u : 2u);
    EXPECT_EQ(_dbc->DB_GetUserRole("acme", "cap"), c.forgets ? "monitor" : "captioner");
  }
  // The scope of the last case ended with the loop, so this look-up has to find the relay just
  // stored.
  ElsewhereSetRelay(4);
  EXPECT_EQ(Relay(), 4u) << "no scope, no memory";
}

// The session's keys come along with its record, and are remembered and
// forgotten with it.
TEST_F(RequestCacheTest, KeysReadWithTheRecordComeFromMemoryUntilThisConnectionChangesThem) {
  struct Keys {
    const char* personal;  // hex of a DES key with odd parity
    const char* audio;
    const char* aes;
  };
  const Keys kFirst{"133457799bbcdff1", "0202020202020202", "aa"};
  const Keys kSecond{"0e329232ea6d0d73", "0808080808080808", "bb"};
  // The personal and audio keys are written as bytea hex literals, the AES key as plain text. The
  // write goes through _admin, so _dbc cannot tell that the keys have changed.
  auto store = [](const Keys& k) {
    Exec(std::string("UPDATE connclients SET personalkey='\\x") + k.personal + "', audiokey='\\x" + k.audio +
         "', aes256audiokey='" + k.aes + "' WHERE cid=1");
  };
  // The connection hands out the personal key only as an expanded schedule, so the expected key
  // has to be expanded the same way for comparison. Digits 2i and 2i + 1 make byte i. The
  // unchecked call sets the schedule without testing parity or weak keys.
  auto scheduleOf = [](const char* hex) {
    DES_cblock key;
    for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    return schedule;
  };
  // The keys as this connection reads them, in the stored spelling.
  auto read = [&]() {
    unsigned char des[8] = {};
    std::string aes;
    EXPECT_TRUE(_dbc->GetAudioKeys(1, des, aes));
    DES_key_schedule schedule;
    EXPECT_TRUE(_dbc->GetDESKeySchedule(1, schedule));
    std::string personal = "?";
    for (const Keys* k : {&kFirst, &kSecond}) {
      const DES_key_schedule expected = scheduleOf(k->personal);
      if (std::memcmp(&expected, &schedule, sizeof schedule) == 0) personal = k->personal;
    }
    // Eight bytes make 16 digits plus the closing zero. Each snprintf writes two digits and a
    // zero, and the next one overwrites that zero.
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", des[i]);
    return personal + "/" + hex + "/" + aes;
  };
  const std::string first = std::string(kFirst.personal) + "/" + kFirst.audio + "/" + kFirst.aes;
  const std::string second = std::string(kSecond.personal) + "/" + kSecond.audio + "/" + kSecond.aes;
  store(kFirst);
  {
    const VoroDBConn::RequestCacheScope scope(*_dbc);
    // This read of the record is what brings the keys into memory; it has to come before the
    // second set is stored.
    EXPECT_EQ(Relay(), 2u);
    store(kSecond);
    EXPECT_EQ(read(), first) << "remembered with the record";
    {
      AutoClearQuery q(_dbc.get(), "UPDATE connclients SET lostsince=NULL, relayid=2 WHERE cid=1");
    }
    EXPECT_EQ(read(), first) << "a session change that leaves the keys keeps them";
    {
      // Session 99 does not exist and the column is assigned to itself, so no data changes.
      // Assigning a key column at all is enough to forget the keys.
      AutoClearQuery q(_dbc.get(), "UPDATE connclients SET audiokey=audiokey WHERE cid=99");
    }
    EXPECT_EQ(read(), second) << "a change of keys forgets them";
  }
  // Whatever else changes sessions forgets the keys too.
  for (const char* statement : {"DELETE FROM connclients WHERE cid=99", "ROLLBACK",
                                "UPDATE connclients SET relayid=2 WHERE cid=99; DELETE FROM connclients WHERE cid=98",
                                "INSERT INTO connclients (cid, connflags) VALUES (99, 0)"}) {
    SCOPED_TRACE(statement);
    store(kFirst);
    const VoroDBConn::RequestCacheScope scope(*_dbc);
    EXPECT_EQ(Relay(), 2u);
    store(kSecond);
    {
      AutoClearQuery q(_dbc.get(), statement);
    }
    EXPECT_EQ(read(), second);
    // Removes the session that the INSERT case creates, through _admin so that it plays no part in
    // what _dbc remembers.
    Exec("DELETE FROM connclients WHERE cid IN (98, 99)");
  }
  store(kFirst);
  EXPECT_EQ(Relay(), 2u);
  store(kSecond);
  EXPECT_EQ(read(), second) << "no scope, no memory";
}

// Who captions the session's code comes along with its record: a join asks
// that of the code it leaves. A change of live code state forgets it.
TEST_F(RequestCacheTest, TheCaptionerOfTheSessionsCodeComesWithItsRecord) {
  // An upsert, so it works whether or not the code has a live row yet. It goes through _admin and
  // leaves the memory of _dbc as it is.
  auto setCaptioner = [](int id) {
    Exec("INSERT INTO connac (agency, accesscode, actcapid) VALUES ('acme', 'news', " + std::to_string(id) +
         ") ON CONFLICT (agency, accesscode) DO UPDATE SET actcapid = EXCLUDED.actcapid");
  };
  setCaptioner(7);
  {
    const VoroDBConn::RequestCacheScope scope(*_dbc);
    EXPECT_EQ(Relay(), 2u);
    setCaptioner(8);
    EXPECT_EQ(_dbc->GetActiveCaptioner("acme", "news"), 7) << "remembered";
    // Only the code the session is in came with the record. Any other code is still looked up, and
    // weather has no live row.
    EXPECT_EQ(_dbc->GetActiveCaptioner("acme", "weather"), 0) << "another code is read";
    {
      // Matches no row and does not touch the captioner column, yet a change to connac is enough
      // to forget.
      AutoClearQuery q(_dbc.get(), "UPDATE connac SET primeencid=0 WHERE agency='none'");
    }
    EXPECT_EQ(_dbc->GetActiveCaptioner("acme", "news"), 8) << "forgotten";
  }
  {
    // The row must be gone before the record is read, because this block shows that the absence of
    // a captioner is remembered too: 9 is stored afterwards and 0 is still the answer.
    Exec("DELETE FROM connac");
    const VoroDBConn::RequestCacheScope scope(*_dbc);
    EXPECT_EQ(Relay(), 2u);
    setCaptioner(9);
    EXPECT_EQ(_dbc->GetActiveCaptioner("acme", "news"), 0) << "no live row when the record was read";
  }
  EXPECT_EQ(Relay(), 2u);
  setCaptioner(10);
  EXPECT_EQ(_dbc->GetActiveCaptioner("acme", "news"), 10) << "no scope, no memory";
}

// Compares field by field. A field added to AccessCodeState has to be added here as well, or the
// tests below would not notice when it differs between the two ways of reading.
bool SameState(const VoroDBConn::AccessCodeState& a, const VoroDBConn::AccessCodeState& b) {
  return a.bKnown == b.bKnown && a.service == b.service && a.activeCaptioner == b.activeCaptioner &&
         a.primaryEncoder == b.primaryEncoder && a.preferredPrimary == b.preferredPrimary;
}

// The state of the session's own code comes along with its record, as a
// read of the code alone gives it, and goes only with a change of codes.
TEST_F(RequestCacheTest, TheStateOfTheSessionsCodeComesWithItsRecord) {
  struct Case {
    const char* name;
    const char* rows;  // what stands for acme news
  };
  // The four combinations of a stored code and a live row, each present or absent. The state that
  // comes with the record must agree with a separate read in all of them, including the one where
  // neither exists.
  const Case kCases[] = {
      {"stored and live",
       "INSERT INTO sessions VALUES ('acme', 'news', 3, 'acme', 'enc');"
       "INSERT INTO connac (agency, accesscode, actcapid, primeencid) VALUES ('acme', 'news', 7, 9)"},
      {"stored, nobody in it", "INSERT INTO sessions VALUES ('acme', 'news', 0, '', '')"},
      {"live row only", "INSERT INTO connac (agency, accesscode, actcapid, primeencid) VALUES ('acme', 'news', 7, 9)"},
      {"nothing", "SELECT 1"},
  };
  // Written as upserts so that it works from any of the four starting points and always ends with
  // service 5, captioner 8 and encoder 10.
  const char* const kElsewhere =
      "INSERT INTO sessions VALUES ('acme', 'news', 5, 'acme', 'other') ON CONFLICT (agency, accesscode) DO UPDATE "
      "SET service = 5;"
      "INSERT INTO connac (agency, accesscode, actcapid, primeencid) VALUES ('acme', 'news', 8, 10) "
      "ON CONFLICT (agency, accesscode) DO UPDATE SET actcapid = 8, primeencid = 10";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Exec("TRUNCATE sessions, connac");
    Exec(c.rows);
    // These three reads happen before the scope opens, so they come from the database and are not
    // remembered. They are the reference for what the record brings along.
    const VoroDBConn::AccessCodeState alone = _dbc->DB_GetAccessCodeState("acme", "news");
    const int captionerAlone = _dbc->GetActiveCaptioner("acme", "news");
    const int primaryAlone = _dbc->DB_GetCodePrimaryEncoder("acme", "news");
    const VoroDBConn::RequestCacheScope scope(*_dbc);
    EXPECT_EQ(Relay(), 2u);
    Exec(kElsewhere);
    {
      // Forgets the session's record but not the code's state. Otherwise the next look-ups would
      // already see the rows written elsewhere.
      AutoClearQuery q(_dbc.get(), "UPDATE connclients SET lostsince=NULL WHERE cid=1");
    }
    EXPECT_TRUE(SameState(_dbc->DB_GetAccessCodeState("acme", "news"), alone)) << "remembered across a session change";
    EXPECT_EQ(_dbc->GetActiveCaptioner("acme", "news"), captionerAlone);
    EXPECT_EQ(_dbc->DB_GetCodePrimaryEncoder("acme", "news"), primaryAlone);
    {
      // Matches no row, but a change to sessions forgets the state, including the captioner and
      // encoder that are stored in connac.
      AutoClearQuery q(_dbc.get(), "UPDATE sessions SET service = service WHERE agency='none'");
    }
    const VoroDBConn::AccessCodeState now = _dbc->DB_GetAccessCodeState("acme", "news");
    // The preferred primary is left out of this check: the upsert only sets the service on a row
    // that exists, so the account differs between the cases.
    EXPECT_TRUE(now.bKnown && now.service == 5 && now.activeCaptioner == 8 && now.primaryEncoder == 10)
        << "a change of codes forgets it";
    EXPECT_EQ(_dbc->GetActiveCaptioner("acme", "news"), 8);
    EXPECT_EQ(_dbc->DB_GetCodePrimaryEncoder("acme", "news"), 10);
  }
}

// A change of code brings the new code's state and its primary encoder's
// record for the join that follows; a refused change brings nothing.
TEST_F(RequestCacheTest, AChangeOfCodeBringsTheCodesStateAndItsPrimaryEncoder) {
  Account("acme", "enc", "encoder");
  Session(9, "acme", "enc", "", 1, 4);
  Exec("INSERT INTO sessions VALUES ('acme', 'sports', 2, 'acme', 'enc'), ('acme', 'quiet', 0, '', '');"
       "INSERT INTO connac (agency, accesscode, actcapid, primeencid) VALUES ('acme', 'sports', 0, 9)");
  const VoroDBConn::AccessCodeState alone = _dbc->DB_GetAccessCodeState("acme", "sports");
  ASSERT_TRUE(alone.bKnown);
  ASSERT_EQ(alone.primaryEncoder, 9u);
  {
    const VoroDBConn::RequestCacheScope scope(*_dbc);
    // This one call has to bring both the state of sports and the record of session 9, its live
    // encoder, as no other look-up is made before the rows are altered.
    ASSERT_TRUE(_dbc->DB_ChangeAccessCode(1, "acme", "sports"));
    Exec("UPDATE connclients SET relayid=6 WHERE cid=9; UPDATE sessions SET service=7 WHERE accesscode='sports';"
         "UPDATE connac SET primeencid=0");
    EXPECT_TRUE(SameState(_dbc->DB_GetAccessCodeState("acme", "sports"), alone));
    client_info encoder(9);
    ASSERT_TRUE(_dbc->GetClientDataByID(encoder));
    EXPECT_EQ(encoder.relay_id, 4u) << "the primary encoder's record came along";
    EXPECT_EQ(encoder.usertype, "encoder");
    EXPECT_EQ(encoder.name, "enc");
  }
  // Puts back what the block above altered, so that relay 6 in the next block can only come from
  // the update made there.
  Exec("UPDATE connclients SET relayid=4 WHERE cid=9; UPDATE sessions SET service=2 WHERE accesscode='sports';"
       "UPDATE connac SET primeencid=9");
  {
    const VoroDBConn::RequestCacheScope scope(*_dbc);
    ASSERT_TRUE(_dbc->DB_ChangeAccessCode(1, "acme", "quiet"));
    // quiet has a sessions row but no live row. Its service is remembered as 0 despite the 3
    // stored here, while session 9 is unrelated to it and is read afresh with relay 6.
    Exec("UPDATE connclients SET relayid=6 WHERE cid=9; UPDATE sessions SET service=3 WHERE accesscode='quiet'");
    EXPECT_EQ(_dbc->DB_GetAccessCodeState("acme", "quiet").service, 0) << "the state of a code nobody serves";
    client_info encoder(9);
    ASSERT_TRUE(_dbc->GetClientDataByID(encoder));
    EXPECT_EQ(encoder.relay_id, 6u) << "no primary encoder, nothing brought";
  }
  {
    // The live row names a primary encoder whose session is gone.
    Exec("INSERT INTO connac (agency, accesscode, actcapid, primeencid) VALUES ('acme', 'quiet', 0, 77) "
         "ON CONFLICT (agency, accesscode) DO UPDATE SET primeencid = 77");
    const VoroDBConn::RequestCacheScope scope(*_dbc);
    ASSERT_TRUE(_dbc->DB_ChangeAccessCode(1, "acme", "quiet"));
    EXPECT_EQ(_dbc->DB_GetAccessCodeState("acme", "quiet").primaryEncoder, 77u);
    // The state keeps the id 77 as stored, but the look-up must still fail. An empty record
    // remembered for 77 would make the session appear to exist.
    client_info gone(77);
    EXPECT_FALSE(_dbc->GetClientDataByID(gone)) << "no record brought for a session that is gone";
  }
  {
    const VoroDBConn::RequestCacheScope scope(*_dbc);
    // The code has no sessions row, so the change is refused. Its absence must not be remembered
    // either: once the row is inserted, the next read finds service 4.
    EXPECT_FALSE(_dbc->DB_ChangeAccessCode(1, "acme", "missing"));
    Exec("INSERT INTO sessions VALUES ('acme', 'missing', 4, '', '')");
    EXPECT_EQ(_dbc->DB_GetAccessCodeState("acme", "missing").service, 4) << "a refused change brings nothing";
  }
}

// Checks the two rules directly on statement text, without a database. They decide what the cache
// may keep after a statement, so an answer that keeps too much would let a request work with old
// keys or old code states.
TEST(RequestCacheRules, WhatLeavesTheKeysAndWhatForgetsTheCodeStates) {
  struct Case {
    const char* statement;
    // False also stands for statements that do not touch sessions at all, such as a SELECT, where
    // the answer has no bearing on the keys.
    bool leavesKeys;  // of a statement that changes cached records
    bool forgetsCodeStates;
  };
  // Only columns assigned in SET count for the keys: naming them after RETURNING leaves them, and
  // an audiokey that follows a subselect with its own FROM is still found. For code states, an
  // UPDATE of connclients that mentions sessions or connac counts as a change, while a plain
  // SELECT from either does not.
  const Case kCases[] = {
      {"UPDATE connclients SET relayid = $1, lostsince = NULL WHERE cid = $2", true, false},
      {"  update connclients c SET accesscode=$2 WHERE c.cid=$1 AND EXISTS (SELECT 1 FROM sessions s)", true, true},
      {"UPDATE connclients u SET accesscode=$2 FROM sessions js LEFT JOIN connac ja ON ja.agency = js.agency "
       "WHERE u.cid=$1 RETURNING u.organization, pe.personalkey, pe.audiokey",
       true, true},
      {"UPDATE connclients SET lostsince = NULL WHERE cid=$1 RETURNING personalkey", true, false},
      {"UPDATE connclients SET audiokey=$1, aes256audiokey=$2 WHERE cid=$3", false, false},
      {"UPDATE connclients SET relayid = (SELECT 1 FROM connrelays), audiokey = $1 WHERE cid=1", false, false},
      {"UPDATE connclients SET relayid=0 WHERE cid=1; DELETE FROM connac WHERE agency='a'", false, true},
      {"DELETE FROM connclients WHERE cid=$1", false, false},
      {"UPDATE connac SET actcapid=$1 WHERE agency=$2 AND accesscode=$3", false, true},
      {"INSERT INTO connac (agency, accesscode) VALUES ($1, $2) ON CONFLICT DO NOTHING", false, true},
      {"UPDATE sessions SET service=2 WHERE agency=$1", false, true},
      {"DELETE FROM sessions WHERE agency=$1 AND accesscode=$2", false, true},
      {"SELECT actcapid FROM connac WHERE agency=$1", false, false},
      {"SELECT service FROM sessions WHERE agency=$1", false, false},
      {"ROLLBACK", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(voro_db::LeavesSessionKeys(c.statement), c.leavesKeys);
    EXPECT_EQ(voro_db::ChangesCodeStates(c.statement), c.forgetsCodeStates);
  }
}

// A request that has changed a session can hand its own updated record back, which saves reading
// it again. The record is then used as given and is not compared with the database.
TEST_F(RequestCacheTest, ARecordTheRequestChangedItselfIsRememberedAsItNowStands) {
  const VoroDBConn::RequestCacheScope scope(*_dbc);
  client_info ci(1);
  ASSERT_TRUE(_dbc->GetClientDataByID(ci));
  // The target code has to exist for acme, or the change below would be refused.
  Exec("INSERT INTO sessions (agency, accesscode) VALUES ('acme', 'sports')");
  ASSERT_TRUE(_dbc->DB_ChangeAccessCode(1, "acme", "sports"));
  ElsewhereSetRelay(5);
  // The local record still says news, since the change was made only in the database. The caller
  // has to bring it up to date before handing it over, because whatever it contains is what later
  // look-ups return.
  ci.accesscode = "sports";
  _dbc->RememberClientData(ci);
  client_info again(1);
  ASSERT_TRUE(_dbc->GetClientDataByID(again));
  EXPECT_EQ(again.accesscode, "sports");
  // Relay 5 was stored elsewhere in the meantime; 2 shows that the answer is the record handed
  // over and not a new read.
  EXPECT_EQ(again.relay_id, 2u);
  client_info unknown(42);
  EXPECT_FALSE(_dbc->GetClientDataByID(unknown)) << "a session never read is looked up";
}

}  // namespace
