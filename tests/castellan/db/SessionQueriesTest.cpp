// Session rows against a real PostgreSQL server: creation at log-in, lookups,
// premium permission, lost-connection stamps and the purge rule, the caption log with its spool
// copies, the wipe of live state and the removal of one session.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ClientInfo.h"
#include "DBConnImpl.h"
#include "SessionFlags.h"
#include "SessionTestKit.h"
#include "VoroDBConn.h"

namespace {

using voro_test::AdminConn;
using voro_test::LogCapture;
using voro_test::Lit;
using voro_test::RecordingFileSystemOps;
using voro_test::SessionDatabase;
using voro_test::SpoolFolder;

// Calls VoroDBConn as the servers' role and compares the rows, return values, log lines and spool
// files it leaves. The database is shared by the suite, so SetUp empties the tables as the
// superuser and opens a new connection for each test. A test then seeds rows through _admin, makes
// the call through _dbc and reads the result back with Q. Loops whose cases need exact rows
// truncate again for each case. CaptionLogTest adds two fixed sessions to this fixture.
class SessionQueriesTest : public voro_test::SessionDatabaseSuite<SessionQueriesTest> {
 public:
  static constexpr const char* kDatabaseName = "session_queries_test";

 protected:
  // Tables are emptied before a test rather than after it, so one that stopped halfway leaves no
  // rows to the next. Grants are not restored here, so a test that revokes a right must give it
  // back itself.
  void SetUp() override {
    ASSERT_NE(_db, nullptr);
    ASSERT_TRUE(_admin->Exec(
        "TRUNCATE login, connclients, connrelays, connac, multiac, encoderlivecaptioners, currentlink, "
        "relayvertex, proxyendpointassignments, captionlog, sessions, premiumaccounts, premiumaccountfeatures"));
    _dbc = voro_test::ConnectWithOps(*_db, &_ops);
    ASSERT_NE(_dbc, nullptr);
  }


  // Columns not named here take the schema's defaults. A failed insert is recorded as a fatal
  // failure but returns only from this helper, so the calling test goes on.
  static void AddSession(uint32_t id, const std::string& company, const std::string& user) {
    ASSERT_TRUE(_admin->Exec("INSERT INTO connclients (cid, organization, username) VALUES (" + std::to_string(id) +
                             ", " + Lit(company) + ", " + Lit(user) + ")"));
  }

  // The connection is given a pointer to this object, so it is declared first: members are
  // destroyed in reverse order, and _dbc goes before it.
  RecordingFileSystemOps _ops;
  std::unique_ptr<VoroDBConn> _dbc;
};

// The bytes all differ, so a key stored cut short or in another order shows up in the hex text
// read back from the row.
const std::array<unsigned char, 8> kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// A refused log-in must return 0, leave the caller's record as it was and add no row. An accepted
// one must give the same id, flags and names in the record, the row and the log.
TEST_F(SessionQueriesTest, AddNewClientCreatesTheSessionRow) {
  struct Case {
    const char* name;
    std::string company;
    std::string user;
    const char* usertype;  // nullptr: no account row
    size_t keyBytes;
    bool created;
    uint32_t connflags;
    std::string type;
    // A null pointer skips this check; the line for an assigned id is checked in full for every
    // created session anyway.
    const char* logLine;
  };
  // The first two cases sit on either side of the length limit: 60 + 41 = 101 characters are
  // refused and 60 + 40 = 100 accepted. The account type is compared after its trailing blanks and
  // tabs are cut, so "monitor \t " still sets the monitor flag. A user without an account row gets
  // a session with an empty type and no flags.
  const Case kCases[] = {
      {"names of 60 and 41 characters", std::string(60, 'c'), std::string(41, 'u'), "captioner", 8, false, 0, "",
       "ERROR: inappropriate user and company name!\n"},
      {"names of 60 and 40 characters", std::string(60, 'c'), std::string(40, 'u'), "captioner", 8, true, 0,
       "captioner", "assigning id "},
      {"monitor", "acme", "mon", "monitor", 8, true, kConnFlagMonitor, "monitor", nullptr},
      {"monitor padded with blanks", "acme", "mon2", "monitor \t ", 8, true, kConnFlagMonitor, "monitor", nullptr},
      {"captioner", "acme", "cap", "captioner", 8, true, 0, "captioner", nullptr},
      {"encoder", "acme", "enc", "encoder", 8, true, kConnFlagEncoder, "encoder", nullptr},
      {"relay", "relays", "r1", "relay", 8, true, kConnFlagRelay, "relay", nullptr},
      {"marquee", "acme", "mq", "marquee", 8, true, kConnFlagMarquee, "marquee", nullptr},
      {"proxy", "acme", "px", "TelnetProxy", 8, true, 0, "TelnetProxy", nullptr},
      {"quotes, backslash and non-ASCII", "O'Brien \\ Co", "Zoë 'x'", "captioner", 8, true, 0, "captioner", nullptr},
      {"no account row", "ghost", "nobody", nullptr, 8, true, 0, "", nullptr},
      {"short key", "acme", "short", "captioner", 7, false, 0, "", "personal key of acme short is 7 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(_admin->Exec("TRUNCATE login, connclients"));
    if (c.usertype != nullptr) {
      ASSERT_TRUE(_admin->Exec("INSERT INTO login VALUES (" + Lit(c.company) + "," + Lit(c.user) + "," +
                            Lit(c.usertype) + ", 'x')"));
    }
    LogCapture log;
    // The record starts with an id that is not 0, so a refused call that cleared it would be
    // noticed. The access code is preset as well, because this form of the call takes no code and
    // must leave the field alone.
    client_info out(77);
    out.accesscode = "kept";
    // The span covers the first keyBytes bytes of the key, so 7 gives a short key without a second
    // array.
    int id = _dbc->DB_AddNewClient(c.company, c.user, gsl::span<const unsigned char>(kKey.data(), c.keyBytes), out);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.Contains(c.logLine)) << log.Text();
    }
    if (!c.created) {
      EXPECT_EQ(id, 0);
      EXPECT_EQ(out.id, 77u);
      EXPECT_FALSE(out._bfilled);
      EXPECT_EQ(Q("SELECT count(*) FROM connclients"), "0");
      continue;
    }
    ASSERT_GT(id, 0);
    EXPECT_EQ(out.id, static_cast<uint32_t>(id));
    EXPECT_EQ(out.company, c.company);
    EXPECT_EQ(out.name, c.user);
    EXPECT_EQ(out.usertype, c.type);
    EXPECT_EQ(out.connflags, c.connflags);
    EXPECT_TRUE(out._bfilled);
    EXPECT_EQ(out.accesscode, "kept");
    EXPECT_TRUE(log.Contains("assigning id " + std::to_string(id) + " to " + c.company + " " + c.user + "\n"));
    const std::string sid = std::to_string(id);
    // The comparison runs inside the server and answers "t" only if the row exists and all parts
    // hold. A new session starts in no access code, on no relay and without a lost stamp.
    EXPECT_EQ(Q("SELECT organization = " + Lit(c.company) + " AND username = " + Lit(c.user) +
                " AND accesscode = '' AND relayid = 0 AND lostsince IS NULL FROM connclients WHERE cid=" + sid),
              "t");
    EXPECT_EQ(Q("SELECT connflags FROM connclients WHERE cid=" + sid), std::to_string(c.connflags));
    EXPECT_EQ(Q("SELECT encode(personalkey, 'hex') FROM connclients WHERE cid=" + sid), "0123456789abcdef");
  }
}

// A session made in an access code is the one made in none and then moved
// there: the same row, and the same log once the move is tried where the
// code was not taken.
TEST_F(SessionQueriesTest, AddNewClientInACodeIsTheSessionMadeThenMoved) {
  // With the user name "cap" this gives 95 + 3 = 98 characters, within the limit of 100 for names,
  // so the session is made. With "defaultchat" it gives 95 + 11 = 106, which is too long for the
  // move.
  const std::string longCompany(95, 'c');
  struct Case {
    const char* name;
    std::string company;
    std::string code;
    bool taken;        // whether the session starts in the code
    const char* line;  // what the move logs when it is not
  };
  // The long company does have a "defaultchat" row in sessions, so its refusal comes from the
  // length and not from a missing code. The code "theirs" exists too, but under another company,
  // and is reported as if it did not exist.
  const Case kCases[] = {
      {"the company's code", "acme", "defaultchat", true, ""},
      {"no such code", "acme", "nothere", false, "access code acme nothere does not exist\n"},
      {"another company's code", "acme", "theirs", false, "access code acme theirs does not exist\n"},
      {"code and company too long together", longCompany, "defaultchat", false,
       "WARNING: access code requested is inappropriately long.\n"},
      {"quotes in the code", "acme", "it's", true, ""},
  };
  // The id is left out because it differs between the two runs. The stamp is reduced to whether it
  // is null, since joining a null with || would turn the whole text null.
  auto rowOf = [](int id) {
    return Q("SELECT accesscode || '|' || organization || '|' || username || '|' || connflags || '|' || relayid || "
             "'|' || encode(personalkey, 'hex') || '|' || (lostsince IS NULL) FROM connclients WHERE cid=" +
             std::to_string(id));
  };
  // The log's lines without their clock ("hh:mm:ss AM - "), which may turn
  // between the two runs, and with the session's id as "#".
  auto withoutId = [](const std::string& text, int id) {
    std::string out;
    // Each piece keeps its newline, and text after the last newline is still taken. In "07:15:02
    // AM - assigning" the dash text starts at 11, so 14 characters are erased. A line without
    // colons at positions 2 and 5 is kept whole, and the size is tested first so that those
    // positions exist.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      std::string line = text.substr(start, end - start);
      const size_t dash = line.find(" - ");
      if (dash != std::string::npos && line.size() > 8 && line[2] == ':' && line[5] == ':') line.erase(0, dash + 3);
      out += line;
      start = end;
    }
    const std::string sid = std::to_string(id);
    // Each search starts again from the front. It ends because "#" holds no digit, so a
    // replacement can never form the id anew.
    for (size_t at = out.find(sid); at != std::string::npos; at = out.find(sid)) out.replace(at, sid.size(), "#");
    return out;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(_admin->Exec("TRUNCATE login, connclients, sessions;"
                             "INSERT INTO sessions (agency, accesscode) VALUES ('acme', 'defaultchat'), "
                             "('acme', 'it''s'), ('other', 'theirs'), (" + Lit(longCompany) + ", 'defaultchat')"));
    LogCapture log;
    client_info made;
    // This form is handed the account type, so the login table can stay empty. The run makes the
    // session in no code and then moves it, which gives the row and log the second run is measured
    // against.
    const int madeId = _dbc->DB_AddNewClient(c.company, "cap", "captioner", kKey, made);
    ASSERT_GT(madeId, 0);
    (void)_dbc->DB_ChangeAccessCode(static_cast<uint32_t>(madeId), c.company, c.code);
    const std::string madeLog = withoutId(log.Text(), madeId);
    const std::string madeRow = rowOf(madeId);
    // For the codes that are taken the expected line is empty and matches any text; the comparison
    // of the two logs covers those cases.
    EXPECT_NE(madeLog.find(c.line), std::string::npos) << madeLog;
    // The second run has to start from the same tables as the first, so the session just made is
    // removed. The log is reset for the same reason.
    ASSERT_TRUE(_admin->Exec("DELETE FROM connclients"));

    log.Reset();
    client_info out;
    const int id = _dbc->DB_AddNewClient(c.company, "cap", "captioner", kKey, out, c.code);
    ASSERT_GT(id, 0);
    // The record's access code tells the caller whether the session already is in the code. When
    // it is empty the caller has to try the move itself, and that attempt writes the refusal line
    // found in the first run's log.
    EXPECT_EQ(out.accesscode, c.taken ? c.code : "");
    if (out.accesscode != c.code) (void)_dbc->DB_ChangeAccessCode(static_cast<uint32_t>(id), c.company, c.code);
    EXPECT_EQ(rowOf(id), madeRow);
    EXPECT_EQ(withoutId(log.Text(), id), madeLog);
    EXPECT_EQ(out.company, made.company);
    EXPECT_EQ(out.usertype, made.usertype);
    EXPECT_EQ(out.connflags, made.connflags);
  }
}

// Taking away the INSERT right makes every attempt fail, which stands in for an id that keeps
// colliding. The call must stop after five warnings and return 0 with the record untouched, rather
// than loop without end.
TEST_F(SessionQueriesTest, AddNewClientGivesUpAfterBoundedInsertFailures) {
  ASSERT_TRUE(_admin->Exec("INSERT INTO login VALUES ('acme', 'cap', 'captioner', 'x');"
                        "REVOKE INSERT ON connclients FROM " +
                        std::string(SessionDatabase::kServerRole)));
  LogCapture log;
  client_info out(5);
  int id = 0;
  voro_test::StdoutOf([&] { id = _dbc->DB_AddNewClient("acme", "cap", kKey, out); });
  // The right is given back before anything is checked, because the grant belongs to the database
  // the whole suite shares.
  ASSERT_TRUE(_admin->Exec("GRANT INSERT ON connclients TO " + std::string(SessionDatabase::kServerRole)));
  EXPECT_EQ(id, 0);
  EXPECT_EQ(out.id, 5u);
  EXPECT_FALSE(out._bfilled);
  EXPECT_EQ(log.Count("WARNING: insert into connclients failed, may have duplicated id "), 5);
}

// Sessions 10 and 11 have an account, so their type is read from it with trailing blanks or tabs
// cut. Sessions 20 to 24 have none, so the type is worked out from connflags and a warning names
// the missing account.
TEST_F(SessionQueriesTest, ClientDataByIdReadsTheSessionAndItsAccountType) {
  ASSERT_TRUE(_admin->Exec(
      "INSERT INTO login VALUES ('acme', 'cap', 'captioner  ', 'x'), ('acme', 'enc', 'encoder\t', 'x');"
      "INSERT INTO connclients (cid, accesscode, organization, username, connflags, relayid) VALUES "
      "(10, 'news', 'acme', 'cap', 0, 3), (11, '', 'acme', 'enc', 33, 0),"
      "(20, 'x', 'gone', 'e', 1, 0), (21, 'x', 'gone', 'm', 256, 0), (22, 'x', 'gone', 'r', 8, 0),"
      "(23, 'x', 'gone', 'c', 0, 0), (24, 'x', 'gone', 'em', 257, 0)"));
  struct Case {
    const char* name;
    uint32_t id;
    bool found;
    std::string usertype;
    std::string company, user, accesscode;
    uint32_t relay, flags;
    bool warnsGone;
  };
  // When two type bits are set the encoder bit is looked at first: 257 is 256 + 1, the monitor and
  // encoder values of the cases above, and gives "encoder". With no type bit the result is
  // "captioner". An unknown id leaves the other fields empty or zero.
  const Case kCases[] = {
      {"captioner with padded type", 10, true, "captioner", "acme", "cap", "news", 3, 0, false},
      {"encoder with tab-padded type", 11, true, "encoder", "acme", "enc", "", 0, 33, false},
      {"deleted account with encoder flag", 20, true, "encoder", "gone", "e", "x", 0, 1, true},
      {"deleted account with monitor flag", 21, true, "monitor", "gone", "m", "x", 0, 256, true},
      {"deleted account with relay flag", 22, true, "relay", "gone", "r", "x", 0, 8, true},
      {"deleted account without flags", 23, true, "captioner", "gone", "c", "x", 0, 0, true},
      {"deleted account, encoder bit wins", 24, true, "encoder", "gone", "em", "x", 0, 257, true},
      {"unknown session", 99, false, "", "", "", "", 0, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    client_info rec(c.id);
    EXPECT_EQ(_dbc->GetClientDataByID(rec), c.found);
    EXPECT_EQ(rec._bfilled, c.found);
    EXPECT_EQ(rec.usertype, c.usertype);
    EXPECT_EQ(rec.company, c.company);
    EXPECT_EQ(rec.name, c.user);
    EXPECT_EQ(rec.accesscode, c.accesscode);
    EXPECT_EQ(rec.relay_id, c.relay);
    EXPECT_EQ(rec.connflags, c.flags);
    const std::string gone = "Session " + std::to_string(c.id) + " references login account " + c.company + " " +
                             c.user + " no longer found in login accounts table.";
    // Checked in both directions: the warning must appear for a missing account and must stay away
    // when the account exists or the session itself is unknown.
    EXPECT_EQ(log.Contains(gone), c.warnsGone) << log.Text();
    EXPECT_EQ(log.Contains("DEBUG: GetClientDataByID lookup failure for cid " + std::to_string(c.id) + "\n"),
              !c.found);
  }
}

// Here the company and name in the record are input: the call succeeds only if the session's row
// holds exactly these. "ACME" against "acme" fails, so the match is case-sensitive.
TEST_F(SessionQueriesTest, ClientDataRequiringLoginMatch) {
  ASSERT_TRUE(_admin->Exec("INSERT INTO login VALUES ('acme', 'cap', 'captioner', 'x');"
                        "INSERT INTO connclients (cid, organization, username) VALUES (10, 'acme', 'cap')"));
  struct Case {
    const char* name;
    uint32_t id;
    std::string company, user;
    bool result;
  };
  const Case kCases[] = {
      {"same account", 10, "acme", "cap", true},
      {"other company", 10, "evil", "cap", false},
      {"other user", 10, "acme", "cap2", false},
      {"case differs", 10, "ACME", "cap", false},
      {"unknown session", 11, "acme", "cap", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client_info rec(c.id);
    rec.company = c.company;
    rec.name = c.user;
    EXPECT_EQ(_dbc->GetClientDataByIDRequireLoginMatch(rec), c.result);
  }
}

TEST_F(SessionQueriesTest, IdsMatchingLogin) {
  ASSERT_TRUE(_admin->Exec("INSERT INTO connclients (cid, organization, username) VALUES "
                        "(1, 'acme', 'cap'), (2, 'acme', 'cap'), (3, 'acme', 'other'), (4, 'O''x', 'a\\b')"));
  struct Case {
    const char* name;
    std::string company, user;
    std::vector<uint32_t> ids;
  };
  // Names that are too long, here 60 + 41 = 101 characters, give an empty list just like a login
  // without sessions.
  const Case kCases[] = {
      {"two sessions", "acme", "cap", {1, 2}},
      {"quote and backslash", "O'x", "a\\b", {4}},
      {"none", "acme", "nobody", {}},
      {"too long", std::string(60, 'a'), std::string(41, 'b'), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ids = _dbc->DB_GetIDsMatchingLogin(c.company, c.user);
    // The call is not held to an order of ids, so they are sorted before the comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(SessionQueriesTest, LostSessionsArePurgedAfterSixtySeconds) {
  struct Case {
    const char* name;
    const char* lostsince;  // SQL expression
    bool due;
  };
  // The limit is probed one second to each side. Exactly 60 seconds is left out because time
  // passes between the insert and the call, and the result would depend on it. A session that is
  // still connected has a null stamp and is never due.
  const Case kCases[] = {
      {"connected", "NULL", false},
      {"lost just now", "LOCALTIMESTAMP", false},
      {"lost 59 s ago", "LOCALTIMESTAMP - interval '59 seconds'", false},
      {"lost 61 s ago", "LOCALTIMESTAMP - interval '61 seconds'", true},
      {"lost an hour ago", "LOCALTIMESTAMP - interval '1 hour'", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The stamp is pasted in as an expression, not quoted, so the server works it out with its own
    // clock.
    ASSERT_TRUE(_admin->Exec("TRUNCATE connclients; INSERT INTO connclients (cid, lostsince) VALUES (5, " +
                          std::string(c.lostsince) + ")"));
    auto due = _dbc->DB_IdentifyDisconnectedClients();
    EXPECT_EQ(due, c.due ? std::vector<uint32_t>{5} : std::vector<uint32_t>{});
  }
}

// The single call stamps 1 and the list call stamps 3 and 4, while 2 and 5 show that other
// sessions are left alone. Clearing 3 must then leave 1 and 4 stamped.
TEST_F(SessionQueriesTest, DisconnectStampsSetAndClear) {
  ASSERT_TRUE(_admin->Exec("INSERT INTO connclients (cid) VALUES (1), (2), (3), (4), (5)"));
  _dbc->DB_SetDisconnectTimestamp(1);
  _dbc->DB_SetDisconnectTimestamps({3, 4});
  EXPECT_EQ(Q("SELECT string_agg(cid::text, ',' ORDER BY cid) FROM connclients WHERE lostsince IS NOT NULL"),
            "1,3,4");
  EXPECT_EQ(Q("SELECT bool_and(lostsince <= LOCALTIMESTAMP AND lostsince > LOCALTIMESTAMP - interval '1 minute') "
              "FROM connclients WHERE lostsince IS NOT NULL"),
            "t");
  _dbc->DB_RemoveDisconnectTimestamp(3);
  EXPECT_EQ(Q("SELECT string_agg(cid::text, ',' ORDER BY cid) FROM connclients WHERE lostsince IS NOT NULL"), "1,4");

  // An empty list runs no statement: a database object without a connection
  // would say so on standard output.
  VoroDBConn unconnected(DBConnImpl::Create(), nullptr);
  EXPECT_EQ(voro_test::StdoutOf([&] { unconnected.DB_SetDisconnectTimestamps({}); }), "");
  // The same object with one id does print, which shows that the silence before comes from the
  // empty list and not from an object that never prints.
  EXPECT_NE(voro_test::StdoutOf([&] { unconnected.DB_SetDisconnectTimestamps({1}); }), "");
}

// An account with an empty user, as for 'gold', covers the whole company; the one for 'solo'
// covers only the user 'vip'. Feature 65 belongs to both accounts and 70 only to the second.
TEST_F(SessionQueriesTest, PremiumPermission) {
  ASSERT_TRUE(_admin->Exec(
      "INSERT INTO login VALUES ('relays', 'r', 'relay', 'x'), ('acme', 'enc', 'encoder', 'x'), "
      "('acme', 'cap', 'captioner', 'x'), ('gold', 'enc', 'encoder', 'x'), ('gold', 'cap', 'captioner', 'x'), "
      "('solo', 'vip', 'captioner', 'x'), ('solo', 'plain', 'captioner', 'x');"
      "INSERT INTO premiumaccounts VALUES (1, 'gold', ''), (2, 'solo', 'vip');"
      "INSERT INTO premiumaccountfeatures VALUES (1, 65), (2, 65), (2, 70)"));
  AddSession(10, "relays", "r");
  AddSession(11, "acme", "enc");
  AddSession(12, "acme", "cap");
  AddSession(13, "gold", "enc");
  AddSession(14, "gold", "cap");
  AddSession(15, "solo", "vip");
  AddSession(16, "solo", "plain");
  struct Case {
    const char* name;
    uint32_t tx, rx;
    int type;
    bool granted;
  };
  // One premium side is enough, whether it sends or receives, and a relay as receiver is granted
  // without any premium account. Sender 13 is refused type 70 because 'gold' holds only 65, and
  // sender 16 is refused because its company's account names another user.
  const Case kCases[] = {
      {"to a relay, whatever the accounts", 11, 10, 65, true},
      {"neither premium", 11, 12, 65, false},
      {"company-wide premium sender", 13, 12, 65, true},
      {"company-wide premium receiver", 11, 14, 65, true},
      {"premium but not that feature", 13, 12, 70, false},
      {"premium for one user", 15, 12, 70, true},
      {"same company, other user", 16, 12, 65, false},
      {"unknown receiver", 11, 99, 65, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_dbc->DB_GetPremiumPermission(c.tx, c.rx, c.type), c.granted);
  }
}

// Adds session 1, a captioner, and session 2, an encoder. The captioner's names hold a quote and a
// backslash, so a quoting mistake in the table, the log or the spool text would show.
class CaptionLogTest : public SessionQueriesTest {
 protected:
  void SetUp() override {
    // The base must run first: it empties the tables these rows go into and opens the connection.
    SessionQueriesTest::SetUp();
    ASSERT_TRUE(_admin->Exec(
        "INSERT INTO login VALUES ('O''Neil TV', 'cap \\1', 'captioner', 'x'), ('acme', 'enc', 'encoder', 'x');"
        "INSERT INTO connclients (cid, organization, username, connflags) VALUES "
        "(1, 'O''Neil TV', 'cap \\1', 0), (2, 'acme', 'enc', 1)"));
  }
  int OpenPeriods() { return std::stoi(Q("SELECT count(*) FROM captionlog WHERE endtime IS NULL")); }
  int ClosedPeriods() { return std::stoi(Q("SELECT count(*) FROM captionlog WHERE endtime IS NOT NULL")); }
  // The periods are identical apart from their start, which lies an hour back, and have no end
  // time, which is what makes them open.
  void AddOpenPeriods(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(_admin->Exec("INSERT INTO captionlog VALUES ('acme', 'enc', 'O''Neil TV', 'cap \\1', "
                            "LOCALTIMESTAMP - interval '1 hour', NULL)"));
    }
  }
};

TEST_F(CaptionLogTest, OpensAndClosesPeriodsAndSpoolsWhatRan) {
  const std::string pair = "O'Neil TV cap \\1 to acme enc\n";
  struct Case {
    const char* name;
    int openBefore;
    bool start;
    int openAfter;
    int closedAfter;
    std::vector<std::string> logs;
    std::vector<std::string> quiet;
  };
  // A start first closes whatever is open for the pair and then opens one period, so two open
  // before give one open and two closed after. A stop only closes. More than one open period is
  // closed all the same but logged, as is a stop that finds none. The quiet list holds texts that
  // must not appear.
  const Case kCases[] = {
      {"start with nothing open", 0, true, 1, 0, {}, {"previous captionlog", "multiple open"}},
      {"start with one open",
       1,
       true,
       1,
       1,
       {"previous captionlog entry closed to start new one - " + pair},
       {"multiple open"}},
      {"start with two open",
       2,
       true,
       1,
       2,
       {"previous captionlog entry closed to start new one - " + pair,
        "multiple open captionlog entries closed for " + pair},
       {}},
      {"stop with nothing open", 0, false, 0, 0, {"could not find captionlog entry to close for " + pair}, {}},
      {"stop with one open", 1, false, 0, 1, {}, {"could not find", "multiple open"}},
      {"stop with two open",
       2,
       false,
       0,
       2,
       {"multiple open captionlog entries closed for " + pair},
       {"could not find"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case lets the file count below stand for this one call.
    SpoolFolder spool;
    ASSERT_TRUE(_admin->Exec("TRUNCATE captionlog"));
    AddOpenPeriods(c.openBefore);
    LogCapture log;
    _dbc->CaptionLog(1, 2, c.start);
    EXPECT_EQ(OpenPeriods(), c.openAfter);
    EXPECT_EQ(ClosedPeriods(), c.closedAfter);
    for (const auto& line : c.logs) EXPECT_TRUE(log.Contains(line)) << line << log.Text();
    for (const auto& line : c.quiet) EXPECT_FALSE(log.Contains(line)) << line << log.Text();
    if (c.start) {
      // The counts alone would not notice captioner and encoder written to each other's columns,
      // so the new period is looked up by all four names.
      EXPECT_EQ(Q("SELECT count(*) FROM captionlog WHERE endtime IS NULL AND enccompany='acme' AND "
                  "encusername='enc' AND capcompany='O''Neil TV' AND capusername='cap \\1'"),
                "1");
    }
    // One transaction per call: the close, and for a start the open as well.
    auto files = spool.Files();
    ASSERT_EQ(files.size(), 1u);
    std::string text = voro_test::ReadFile(files[0]);
    // rfind with position 0 tests only the start of the text, so the close has to come first in
    // the file. The INSERT may follow it only when a period was started.
    EXPECT_EQ(text.rfind(voro_test::kSpoolStart + "UPDATE captionlog SET endtime=", 0), 0u) << text;
    EXPECT_NE(text.find("capcompany='O''Neil TV'"), std::string::npos) << text;
    EXPECT_EQ(text.find("INSERT INTO captionlog") != std::string::npos, c.start) << text;
  }
}

// An open period for the known pair is there to be left alone: with either session missing, the
// call must log both ids, close nothing, open nothing and spool nothing.
TEST_F(CaptionLogTest, MissingSessionWritesNothing) {
  struct Case {
    const char* name;
    uint32_t captioner, encoder;
  };
  const Case kCases[] = {{"unknown encoder", 1, 9}, {"unknown captioner", 9, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SpoolFolder spool;
    AddOpenPeriods(1);
    LogCapture log;
    _dbc->CaptionLog(c.captioner, c.encoder, true);
    EXPECT_TRUE(log.Contains("Could not process captionlog close between IDs " + std::to_string(c.captioner) +
                             " and " + std::to_string(c.encoder) + ", not both found in db\n"));
    EXPECT_EQ(OpenPeriods(), 1);
    EXPECT_EQ(ClosedPeriods(), 0);
    EXPECT_TRUE(spool.Files().empty());
    // Each case adds its own open period, so the table is emptied for the next one to count 1
    // again.
    ASSERT_TRUE(_admin->Exec("TRUNCATE captionlog"));
  }
}

// Only statements that ran may be copied to the spool. The start runs its UPDATE, which matches no
// row, and is refused its INSERT; the stop is then refused its UPDATE. That leaves one file,
// holding the UPDATE alone.
TEST_F(CaptionLogTest, FailedStatementsNeverReachTheSpool) {
  SpoolFolder spool;
  const std::string role = SessionDatabase::kServerRole;
  ASSERT_TRUE(_admin->Exec("REVOKE INSERT ON captionlog FROM " + role));
  voro_test::StdoutOf([&] { _dbc->CaptionLog(1, 2, true); });
  ASSERT_TRUE(_admin->Exec("REVOKE UPDATE ON captionlog FROM " + role));
  voro_test::StdoutOf([&] { _dbc->CaptionLog(1, 2, false); });
  // Both rights are restored before the checks, since a fatal failure would otherwise leave later
  // tests without them.
  ASSERT_TRUE(_admin->Exec("GRANT INSERT, UPDATE ON captionlog TO " + role));
  auto files = spool.Files();
  // The first call's close ran (and found nothing); its open did not.
  ASSERT_EQ(files.size(), 1u);
  std::string text = voro_test::ReadFile(files[0]);
  EXPECT_NE(text.find("UPDATE captionlog"), std::string::npos);
  EXPECT_EQ(text.find("INSERT"), std::string::npos);
}

// The id passed in is the one session row that survives. Accounts and the caption log are outside
// the wipe, and the log's open period is not removed either.
TEST_F(SessionQueriesTest, CleanupWipesEveryLiveTableButTheServersOwnRow) {
  ASSERT_TRUE(_admin->Exec(
      "INSERT INTO connclients (cid, connflags) VALUES (100, 16), (1, 0), (2, 8);"
      "INSERT INTO connrelays (cid) VALUES (2); INSERT INTO relayvertex VALUES (2, 3, NULL);"
      "INSERT INTO connac VALUES ('acme', 'news', 1, 0); INSERT INTO multiac VALUES (1, 'acme', 'news', 1, 0);"
      "INSERT INTO currentlink VALUES (1, 2, 64); INSERT INTO encoderlivecaptioners VALUES (2, 1, 1);"
      "INSERT INTO proxyendpointassignments VALUES (1, 'acme', 'dest');"
      "INSERT INTO login VALUES ('acme', 'cap', 'captioner', 'x');"
      "INSERT INTO captionlog VALUES ('a', 'b', 'c', 'd', LOCALTIMESTAMP, NULL)"));
  SpoolFolder spool;
  _dbc->DBCleanup(100);
  EXPECT_EQ(Q("SELECT string_agg(cid::text, ',') FROM connclients"), "100");
  for (const char* table : {"connrelays", "relayvertex", "connac", "multiac", "currentlink", "encoderlivecaptioners",
                            "proxyendpointassignments"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Q(std::string("SELECT count(*) FROM ") + table), "0");
  }
  // Configuration and history stay; nothing is replayed elsewhere.
  EXPECT_EQ(Q("SELECT count(*) FROM login"), "1");
  EXPECT_EQ(Q("SELECT count(*) FROM captionlog"), "1");
  EXPECT_TRUE(spool.Files().empty());
}

TEST_F(SessionQueriesTest, RemoveFromDbDeletesOneSessionsLiveState) {
  // 1 captioner on relay 2; 2 a relay with a trunk to relay 3; 4 an encoder
  // primary in two codes; 5 a proxy; 6, 7, 8 further sessions on relay 2.
  const std::string setup =
      "INSERT INTO connclients (cid, organization, username, accesscode, connflags, relayid, lostsince) VALUES "
      "(1, 'acme', 'cap', 'news', 0, 2, NULL), (2, 'relays', 'r', '', 8, 0, NULL), (3, 'relays', 'r3', '', 8, 0, NULL),"
      "(4, 'acme', 'enc', '', 1, 3, NULL), (5, 'acme', 'px', '', 0, 3, NULL),"
      "(6, 'acme', 'mon', 'news', 256, 2, NULL),"
      "(7, 'acme', 'c7', 'news', 0, 2, LOCALTIMESTAMP - interval '30 seconds'),"
      "(8, 'acme', 'c8', 'sports', 0, 2, NULL);"
      "INSERT INTO connrelays (cid) VALUES (2), (3);"
      "INSERT INTO relayvertex VALUES (2, 3, NULL), (3, 2, 12345), (3, 9, NULL);"
      "INSERT INTO connac VALUES ('acme', 'news', 1, 4), ('acme', 'sports', 0, 4), ('acme', 'weather', 0, 0);"
      "INSERT INTO multiac VALUES (1, 'acme', 'weather', 1, 0), (6, 'acme', 'sports', 1, 1);"
      "INSERT INTO encoderlivecaptioners VALUES (4, 1, 1), (4, 2, 6), (9, 1, 1);"
      "INSERT INTO proxyendpointassignments VALUES (5, 'acme', 'dest');"
      "INSERT INTO currentlink VALUES (4, 1, 160)";
  // Each text is a snapshot of a whole table after the call, so a row changed or removed by
  // mistake fails the case as surely as one left behind.
  struct Case {
    const char* name;
    uint32_t id;
    // Ids passed along with the removal. When their relay goes they are detached from it like the
    // others, but get no lost stamp.
    std::vector<uint32_t> stillConnected;
    const char* sessions;     // cids left
    const char* relays;       // connrelays left
    const char* trunks;       // relayvertex pairs left
    const char* codes;        // connac rows left: code:actcap:primeenc
    const char* extra;        // multiac left: cid:code
    const char* live;         // encoderlivecaptioners left: enc:service:cap
    const char* proxies;      // proxy assignments left
    const char* attached;     // cid:relay of sessions
    const char* lost;         // cids with a lost stamp
  };
  // Removing captioner 1 also drops the 'weather' code, as nobody else was in it, and the live
  // rows naming 1. Removing encoder 4 sets the primary encoder of 'news' and 'sports' to 0.
  // Removing relay 2 deletes its trunks in both directions but keeps 3-9, and sets relay 0 for
  // sessions 1, 6, 7 and 8. These are stamped as lost, except 6 when it is listed as still
  // connected. An unknown id changes nothing.
  const Case kCases[] = {
      {"captioner", 1, {}, "2,3,4,5,6,7,8", "2,3", "2-3,3-2,3-9", "news:1:4,sports:0:4", "6:sports", "4:2:6",
       "5", "2:0,3:0,4:3,5:3,6:2,7:2,8:2", "7"},
      {"encoder", 4, {}, "1,2,3,5,6,7,8", "2,3", "2-3,3-2,3-9", "news:1:0,sports:0:0,weather:0:0",
       "1:weather,6:sports", "9:1:1", "5", "1:2,2:0,3:0,5:3,6:2,7:2,8:2", "7"},
      {"proxy", 5, {}, "1,2,3,4,6,7,8", "2,3", "2-3,3-2,3-9", "news:1:4,sports:0:4,weather:0:0",
       "1:weather,6:sports", "4:1:1,4:2:6,9:1:1", "", "1:2,2:0,3:0,4:3,6:2,7:2,8:2", "7"},
      {"relay, its sessions not connected here", 2, {}, "1,3,4,5,6,7,8", "3", "3-9",
       "news:1:4,sports:0:4,weather:0:0", "1:weather,6:sports", "4:1:1,4:2:6,9:1:1", "5",
       "1:0,3:0,4:3,5:3,6:0,7:0,8:0", "1,6,7,8"},
      {"relay, one session still connected here", 2, {6}, "1,3,4,5,6,7,8", "3", "3-9",
       "news:1:4,sports:0:4,weather:0:0", "1:weather,6:sports", "4:1:1,4:2:6,9:1:1", "5",
       "1:0,3:0,4:3,5:3,6:0,7:0,8:0", "1,7,8"},
      {"unknown session", 42, {}, "1,2,3,4,5,6,7,8", "2,3", "2-3,3-2,3-9", "news:1:4,sports:0:4,weather:0:0",
       "1:weather,6:sports", "4:1:1,4:2:6,9:1:1", "5", "1:2,2:0,3:0,4:3,5:3,6:2,7:2,8:2", "7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(_admin->Exec("TRUNCATE connclients, connrelays, relayvertex, connac, multiac, encoderlivecaptioners, "
                          "proxyendpointassignments, currentlink;" +
                          setup));
    // Read after seeding because the setup computes the stamp anew for each case, 30 seconds back
    // from that moment.
    const std::string lostBefore = Q("SELECT lostsince FROM connclients WHERE cid=7");
    _dbc->RemoveFromDB(c.id, c.stillConnected);
    // string_agg over no rows gives null, so coalesce turns an emptied table into an empty text
    // that can be compared.
    EXPECT_EQ(Q("SELECT coalesce(string_agg(cid::text, ',' ORDER BY cid), '') FROM connclients"), c.sessions);
    EXPECT_EQ(Q("SELECT coalesce(string_agg(cid::text, ',' ORDER BY cid), '') FROM connrelays"), c.relays);
    EXPECT_EQ(Q("SELECT coalesce(string_agg(point1 || '-' || point2, ',' ORDER BY point1, point2), '') "
                "FROM relayvertex"),
              c.trunks);
    EXPECT_EQ(Q("SELECT coalesce(string_agg(accesscode || ':' || actcapid || ':' || primeencid, ',' "
                "ORDER BY accesscode), '') FROM connac"),
              c.codes);
    EXPECT_EQ(Q("SELECT coalesce(string_agg(cid || ':' || accesscode, ',' ORDER BY cid), '') FROM multiac"),
              c.extra);
    EXPECT_EQ(Q("SELECT coalesce(string_agg(encid || ':' || service || ':' || actcapid, ',' "
                "ORDER BY encid, service), '') FROM encoderlivecaptioners"),
              c.live);
    EXPECT_EQ(Q("SELECT coalesce(string_agg(proxyid::text, ','), '') FROM proxyendpointassignments"), c.proxies);
    EXPECT_EQ(Q("SELECT coalesce(string_agg(cid || ':' || relayid, ',' ORDER BY cid), '') FROM connclients "
                "WHERE cid IN (1,2,3,4,5,6,7,8)"),
              c.attached);
    EXPECT_EQ(Q("SELECT coalesce(string_agg(cid::text, ',' ORDER BY cid), '') FROM connclients "
                "WHERE lostsince IS NOT NULL"),
              c.lost);
    // An earlier stamp is kept: the grace period runs from the first loss.
    if (std::string(c.sessions).find('7') != std::string::npos) {
      EXPECT_EQ(Q("SELECT lostsince FROM connclients WHERE cid=7"), lostBefore);
    }
    // Routing links are the callers' business.
    EXPECT_EQ(Q("SELECT count(*) FROM currentlink"), "1");
  }
}

}  // namespace
