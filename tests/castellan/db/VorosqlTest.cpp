// The libpq helpers and DBConnImpl against a real PostgreSQL server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DBConnImpl.h"
#include "SessionDatabase.h"
#include "TestSupport.h"
#include "vorosql.h"

namespace {

using voro_test::SessionDatabase;

// The tests share one database but no connection: each opens its own, because several of them
// break, replace or close it. Before each test connclients and removelist are emptied, so fixed
// ids and row counts hold.
class VorosqlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    _db = SessionDatabase::Create("vorosql_test", &err).release();
    ASSERT_NE(_db, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete _db;
    _db = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(_db, nullptr);
    ASSERT_TRUE(_db->Exec("DELETE FROM connclients; DELETE FROM removelist;"));
  }

  static SessionDatabase* _db;
};
SessionDatabase* VorosqlTest::_db = nullptr;

// Owns a raw libpq connection for one test.
struct RawConn {
  // Stays null until a connect succeeds. The destructor then closes the connection even when a
  // failed ASSERT leaves the test early. Pass this struct by reference, since a copy would
  // disconnect the same connection twice.
  PGconn* conn = nullptr;
  ~RawConn() {
    if (conn != nullptr) DisconnectSQL(conn);
  }
};

// A closed connection's backend leaves a moment after the client is gone.
bool BackendGone(SessionDatabase& db, const std::string& pid) {
  // Polls up to 200 times with 50 ms pauses, so it gives up after about 10 seconds. A fixed sleep
  // would be either slow or unreliable.
  for (int i = 0; i < 200; ++i) {
    if (db.Scalar("SELECT count(*) FROM pg_stat_activity WHERE pid=" + pid) == "0") return true;
    usleep(50 * 1000);
  }
  return false;
}

// Builds the string from PQgetlength, so a value containing zero bytes is not cut short. A null
// result or missing row gives a marker that makes the comparison fail readably; the column is not
// checked and must exist.
std::string Value(PGresult* res, int row = 0, int column = 0) {
  if (res == nullptr || PQntuples(res) <= row) return "<no row>";
  return std::string(PQgetvalue(res, row, column), PQgetlength(res, row, column));
}

// Each case fails at a different stage, from a closed port to a rejected log-in, and each passes
// the same secret. It must be absent from the output whatever text the server or libpq supplies.
TEST_F(VorosqlTest, FailedConnectNamesTheHostAndNeverThePassword) {
  const std::string secret = "Sup3r-S3cret-Pa55";
  const std::string port = std::to_string(_db->cluster().port());
  struct Case {
    const char* name;
    std::string host, port, db, user;
  };
  const Case kCases[] = {
      {"wrong password", "127.0.0.1", port, _db->name(), SessionDatabase::kServerRole},
      {"unknown user", "127.0.0.1", port, _db->name(), "nobody_here"},
      {"unknown database", "127.0.0.1", port, "no_such_db", SessionDatabase::kServerRole},
      {"nothing listening", "127.0.0.1", std::to_string(voro_test::FreeLoopbackPort()), _db->name(),
       SessionDatabase::kServerRole},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // ConnectSQL has no port parameter, so the port is passed through the process-wide default.
    setDefaultDatabasePort(c.port);
    PGconn* conn = nullptr;
    testing::internal::CaptureStdout();
    bool ok = ConnectSQL(c.host, c.db, c.user, secret, &conn);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(conn, nullptr);
    EXPECT_NE(printed.find("Connection to db server " + c.host + " failed: "), std::string::npos) << printed;
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
  }
  // The last case pointed the default at a port where nothing listens. Later tests connect through
  // this default too, so it has to be put back.
  setDefaultDatabasePort(port);
}

TEST_F(VorosqlTest, ConnectsWithDefaultsAsTheServersRole) {
  _db->SetAsDefaults();
  RawConn raw;
  ASSERT_TRUE(ConnectSQLWithDefaults(&raw.conn));
  PGresult* res = nullptr;
  // The server itself reports the role and settings in force, so the check does not depend on what
  // the client meant to send.
  ASSERT_EQ(
      ExecuteSQL("SELECT current_user, current_setting('bytea_output'), current_setting('TimeZone')", &res, raw.conn),
      1);
  EXPECT_EQ(Value(res, 0, 0), SessionDatabase::kServerRole);
  EXPECT_EQ(Value(res, 0, 1), "escape");
  EXPECT_EQ(Value(res, 0, 2), "UTC");
  PQclear(res);
}

TEST_F(VorosqlTest, NoConnectionLeavesTheResultAlone) {
  int marker = 0;
  // The address of a local int serves as a recognisable pointer and is never dereferenced. If it
  // is still in place afterwards, the call did not write to the result, so callers have to set
  // their pointer to null themselves before they test or clear it.
  PGresult* const sentinel = reinterpret_cast<PGresult*>(&marker);
  struct Case {
    const char* name;
    bool withParams;
  };
  const Case kCases[] = {{"text", false}, {"parameters", true}};
  DBConnImpl never;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PGresult* res = sentinel;
    testing::internal::CaptureStdout();
    int rc = c.withParams ? ExecuteSQL("SELECT $1", {"x"}, &res, nullptr) : ExecuteSQL("SELECT 1", &res, nullptr);
    int rcImpl = c.withParams ? never.mExecuteSQL("SELECT $1", {"x"}, &res) : never.mExecuteSQL("SELECT 1", &res);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rcImpl, 0);
    EXPECT_EQ(res, sentinel);
    // One line from the free function and one from DBConnImpl: each reports the missing connection
    // once.
    EXPECT_EQ(printed, "No SQL Connection!\nNo SQL Connection!\n");
  }
  // Without a connection there is no encoding to escape for, so the failure marker comes back in
  // place of text that merely looks escaped.
  EXPECT_EQ(SqlEscape("O'Brien", nullptr), kSqlEscapeFailed);
  EXPECT_EQ(never.mSqlEscape("O'Brien"), kSqlEscapeFailed);
}

TEST_F(VorosqlTest, DuplicateKeyFailsWithoutTouchingTheConnection) {
  RawConn raw;
  ASSERT_TRUE(_db->ConnectRaw(&raw.conn));
  struct Case {
    const char* name;
    bool withParams;
  };
  const Case kCases[] = {{"text", false}, {"parameters", true}};
  // Puts id 77 in place, so that the insert in both cases below breaks the primary key.
  ASSERT_EQ(ExecuteSQL("INSERT INTO connclients (cid, connflags) VALUES (77, 0)", nullptr, raw.conn), 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PGresult* res = nullptr;
    testing::internal::CaptureStdout();
    int rc = c.withParams
                 ? ExecuteSQL("INSERT INTO connclients (cid, connflags) VALUES ($1, 0)", {"77"}, &res, raw.conn)
                 : ExecuteSQL("INSERT INTO connclients (cid, connflags) VALUES (77, 0)", &res, raw.conn);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    // The result is handed out although the statement failed, because the error code that marks a
    // duplicate key is in it. The caller still owns it and must clear it.
    EXPECT_TRUE(IsDuplicateKeyResult(res));
    PQclear(res);
    EXPECT_NE(printed.find("SQL statement INSERT INTO connclients"), std::string::npos) << printed;
    EXPECT_NE(printed.find("failed with code PGRES_FATAL_ERROR"), std::string::npos) << printed;
    // An error in a statement says nothing about the connection, so no reset may follow. A reset
    // would also throw away session state such as an open transaction.
    EXPECT_EQ(printed.find("Retrying"), std::string::npos) << printed;
  }
  // Other failures are no duplicate key.
  PGresult* res = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ExecuteSQL("SELECT * FROM no_such_table", &res, raw.conn), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(IsDuplicateKeyResult(res));
  // A null result counts as not a duplicate, so callers can ask without checking first.
  EXPECT_FALSE(IsDuplicateKeyResult(nullptr));
  PQclear(res);
  EXPECT_TRUE(CheckSQLConnection(raw.conn));
}

TEST_F(VorosqlTest, BoundValuesNeverShowInFailureMessages) {
  RawConn raw;
  ASSERT_TRUE(_db->ConnectRaw(&raw.conn));
  const std::string secretHash = "$argon2id$v=19$m=65536,t=3,p=4$c2VjcmV0c2FsdA$c2VjcmV0aGFzaA";
  testing::internal::CaptureStdout();
  // The table does not exist, which forces the failure message. It may quote the statement with
  // its $1 and $2, but not the hash bound to them.
  int rc = ExecuteSQL("UPDATE no_such_table SET password=$1 WHERE company=$2", {secretHash, "acme"}, nullptr, raw.conn);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(printed.find("UPDATE no_such_table SET password=$1 WHERE company=$2"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(secretHash), std::string::npos) << printed;
}

// A backend ended while its connection sat idle (a server restart ends them
// all) is noticed before the next statement goes out: that statement runs on
// a fresh connection. One ended while its statement ran fails that statement,
// which is not sent again; the next one runs on the reset connection.
TEST_F(VorosqlTest, TerminatedBackendResetsTheConnection) {
  struct Case {
    const char* name;
    bool throughImpl;
    bool bWhileRunning;
  };
  const Case kCases[] = {{"plain helpers, idle", false, false},
                         {"DBConnImpl, idle", true, false},
                         {"plain helpers, while running", false, true},
                         {"DBConnImpl, while running", true, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn raw;
    DBConnImpl impl;
    if (c.throughImpl) {
      ASSERT_TRUE(impl.mConnect(_db->cluster().host(), _db->name(), SessionDatabase::kServerRole,
                                SessionDatabase::kServerPassword));
    } else {
      ASSERT_TRUE(_db->ConnectRaw(&raw.conn));
    }
    // Sends the same statement through either layer, so the checks below apply to both without
    // being written twice.
    auto run = [&](const std::string& sql, PGresult** res) {
      return c.throughImpl ? impl.mExecuteSQL(sql, res) : ExecuteSQL(sql, res, raw.conn);
    };
    PGresult* res = nullptr;
    ASSERT_EQ(run("SELECT pg_backend_pid()", &res), 1);
    // The backend's process id identifies the session: a different id later on means that the
    // connection was really replaced.
    const std::string pid = Value(res);
    PQclear(res);

    testing::internal::CaptureStdout();
    res = nullptr;
    int rc = 0;
    if (c.bWhileRunning) {
      // The statement blocks its thread, so it runs on a second one while this thread ends the
      // backend through the separate _db connection.
      std::thread statement([&] { rc = run("SELECT pg_sleep(30)", &res); });
      const std::string running = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid +
                                  " AND state = 'active' AND query LIKE 'SELECT pg_sleep%'";
      // Waits until the server shows the statement as active, for up to 500 rounds of 10 ms plus
      // query time. Ending the backend earlier would turn this into the idle case, where the
      // statement succeeds.
      for (int i = 0; i < 500 && _db->Scalar(running) != "1"; ++i) usleep(10000);
      // An EXPECT and not an ASSERT: returning here would destroy a thread that has not been
      // joined, which ends the whole program. The 10000 makes the server wait up to 10 seconds for
      // the backend to be gone.
      EXPECT_EQ(_db->Scalar("SELECT pg_terminate_backend(" + pid + ", 10000)"), "t");
      // rc and res are written by the other thread, so they may be read only after the join.
      statement.join();
    } else {
      ASSERT_EQ(_db->Scalar("SELECT pg_terminate_backend(" + pid + ", 10000)"), "t");
      rc = run("SELECT 1", &res);
    }
    std::string printed = testing::internal::GetCapturedStdout();
    if (res != nullptr) PQclear(res);
    if (c.bWhileRunning) {
      // Once a statement has started, the client cannot know whether it took effect. Sending it
      // again could apply a change twice, so the failure goes back to the caller.
      EXPECT_EQ(rc, 0) << "the failed statement is not retried";
      EXPECT_NE(printed.find("SQL statement SELECT pg_sleep(30) failed"), std::string::npos) << printed;
      EXPECT_NE(printed.find("Retrying connection to SQL\nResetSQL successful\n"), std::string::npos) << printed;
    } else {
      EXPECT_EQ(rc, 1) << printed;
      EXPECT_NE(printed.find("SQL connection was ended by the server, reconnecting\n"), std::string::npos) << printed;
      EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
    }

    res = nullptr;
    ASSERT_EQ(run("SELECT pg_backend_pid()", &res), 1);
    EXPECT_NE(Value(res), pid);
    PQclear(res);
  }
}

// Each text takes both routes into one row, escaped into organization and bound into username. It
// is then used the same two ways to find the row, so a change on either route shows up as a
// missing row or a differing value.
TEST_F(VorosqlTest, TextSurvivesEscapingAndBinding) {
  RawConn raw;
  ASSERT_TRUE(_db->ConnectRaw(&raw.conn));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"single quote", "O'Brien"},
      {"two quotes", "''"},
      {"backslash", "C:\\voro\\"},
      {"backslash before quote", "a\\'b"},
      {"statement in a name", "x'); DELETE FROM login; --"},
      {"latin accents", "Zo\xc3\xab M\xc3\xbcller"},
      {"korean", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4"},
      {"emoji", "\xf0\x9f\x8e\xac caption"},
      {"percent and dollar", "100% $1 $$"},
      {"tab and newline", "a\tb\nc"},
  };
  int cid = 1000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++cid;
    std::string escaped = SqlEscape(c.text, raw.conn);
    ASSERT_NE(escaped, kSqlEscapeFailed);
    ASSERT_EQ(ExecuteSQL("INSERT INTO connclients (cid, organization, username) VALUES (" + std::to_string(cid) +
                             ", '" + escaped + "', $1)",
                         {c.text}, nullptr, raw.conn),
              1);
    PGresult* res = nullptr;
    ASSERT_EQ(ExecuteSQL(
                  "SELECT organization, username FROM connclients WHERE organization='" + escaped + "' AND username=$1",
                  {c.text}, &res, raw.conn),
              1);
    EXPECT_EQ(PQntuples(res), 1);
    EXPECT_EQ(Value(res, 0, 0), c.text);
    EXPECT_EQ(Value(res, 0, 1), c.text);
    PQclear(res);
  }
  // Nothing escaped ever ran as a statement of its own.
  EXPECT_EQ(_db->Scalar("SELECT count(*) FROM connclients"), std::to_string(std::size(kCases)));
}

// SqlEscape cannot throw or return a flag here; it returns a marker text. ExecuteSQL must refuse a
// statement that contains it, which protects callers that build the statement without checking the
// escape result.
TEST_F(VorosqlTest, TextThatCannotBeEscapedFailsItsStatement) {
  RawConn raw;
  ASSERT_TRUE(_db->ConnectRaw(&raw.conn));
  struct Case {
    const char* name;
    std::string text;
  };
  // 0xe6 opens a three-byte character but just one more byte follows, and 0xc3 opens a two-byte
  // one with nothing after it. The string with the zero byte needs its explicit length of 5, or it
  // would end at "ab".
  const Case kCases[] = {
      {"cut multibyte character", "abc\xe6\x97"},
      {"lone lead byte at the end", "caf\xc3"},
      {"zero byte", std::string("ab\0cd", 5)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    std::string escaped = SqlEscape(c.text, raw.conn);
    // The second condition is valid on its own, so this statement would do real work if the marker
    // were treated as an ordinary company name.
    int rc = ExecuteSQL("DELETE FROM removelist WHERE company='" + escaped + "' OR company='acme'", nullptr, raw.conn);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(escaped, kSqlEscapeFailed);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(printed.find("SQL escape conversion error! string was '"), std::string::npos) << printed;
    EXPECT_NE(printed.find("refused"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Retrying"), std::string::npos) << printed;
  }
  ASSERT_TRUE(_db->Exec("INSERT INTO removelist (company, username) VALUES ('acme', 'u')"));
  // A bound value with a zero byte is refused too, instead of being cut short.
  testing::internal::CaptureStdout();
  // Passed on as a C string, this 6-byte value would shrink to "acme" and delete the row inserted
  // above. The count of 1 afterwards shows that nothing was sent in that form.
  EXPECT_EQ(ExecuteSQL("DELETE FROM removelist WHERE company=$1", {std::string("acme\0x", 6)}, nullptr, raw.conn), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(_db->Scalar("SELECT count(*) FROM removelist"), "1");
  // The refusal holds no state: the next statement runs.
  EXPECT_EQ(ExecuteSQL("DELETE FROM removelist WHERE company='acme'", nullptr, raw.conn), 1);
  EXPECT_EQ(_db->Scalar("SELECT count(*) FROM removelist"), "0");
}

TEST_F(VorosqlTest, ByteaParameterStoresEveryByteValue) {
  RawConn raw;
  ASSERT_TRUE(_db->ConnectRaw(&raw.conn));
  std::string all;
  // All 256 values, including zero, quote, backslash and bytes that are not valid UTF-8, so any
  // byte altered by text handling is found.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const auto* bytes = reinterpret_cast<const unsigned char*>(all.data());
  ASSERT_EQ(ExecuteSQL("INSERT INTO connclients (cid, personalkey) VALUES (5, $1)",
                       {BytesToByteaParam(bytes, all.size())}, nullptr, raw.conn),
            1);
  EXPECT_EQ(_db->Scalar("SELECT encode(personalkey, 'hex') FROM connclients WHERE cid=5"), voro_test::Hex(all));
  // The hex prefix alone is a valid bytea of length zero, so no bytes become an empty value and
  // not NULL.
  EXPECT_EQ(BytesToByteaParam(bytes, 0), "\\x");
}

// Statements with bound values are prepared on the connection's session the
// first time and run by name after that.
int PreparedCount(PGconn* conn) {
  // The view lists the statements of the asking session only, so this has to run on the connection
  // being examined. The query has no bound values and so does not add to its own count. A failed
  // query gives -1, which no caller expects.
  PGresult* res = nullptr;
  if (ExecuteSQL("SELECT count(*) FROM pg_prepared_statements", &res, conn) != 1) return -1;
  const int n = std::stoi(Value(res));
  PQclear(res);
  return n;
}

// Returns the last column of the first row. For a one-column result that is the value itself;
// after a column has been added to a table read with SELECT *, it is the new one, which lets a
// test see the changed shape.
std::string Cell(PGconn* conn, const std::string& sql, const std::vector<std::string>& params, int* rc = nullptr) {
  PGresult* res = nullptr;
  const int r = ExecuteSQL(sql, params, &res, conn);
  if (rc != nullptr) *rc = r;
  std::string v = r == 1 ? Value(res, 0, PQnfields(res) - 1) : "<failed>";
  if (res != nullptr) PQclear(res);
  return v;
}

TEST_F(VorosqlTest, BoundStatementsArePreparedOncePerSession) {
  RawConn raw;
  ASSERT_TRUE(_db->ConnectRaw(&raw.conn));
  // The values differ but the text is the same, so five runs leave one prepared statement.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Cell(raw.conn, "SELECT $1::int + 1", {std::to_string(i)}), std::to_string(i + 1));
  EXPECT_EQ(PreparedCount(raw.conn), 1);
  EXPECT_EQ(Cell(raw.conn, "SELECT $1::text || 'x'", {"a"}), "ax");
  EXPECT_EQ(PreparedCount(raw.conn), 2);
  // Texts made per call stop being kept past a bound, and still run.
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(Cell(raw.conn, "SELECT $1::int * " + std::to_string(i), {"2"}), std::to_string(2 * i));
  }
  const int kept = PreparedCount(raw.conn);
  EXPECT_GE(kept, 100);
  EXPECT_LE(kept, 600);
  // A statement that cannot be prepared fails as it would have run.
  testing::internal::CaptureStdout();
  int rc = -1;
  EXPECT_EQ(Cell(raw.conn, "SELECT no_such_column FROM connclients WHERE cid=$1", {"1"}, &rc), "<failed>");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(printed.find("SQL statement SELECT no_such_column FROM connclients WHERE cid=$1 failed"),
            std::string::npos)
      << printed;
  // The first statement runs again after many others and a failure, whether or not it is still
  // among those kept.
  EXPECT_EQ(Cell(raw.conn, "SELECT $1::int + 1", {"41"}), "42");
}

// Whatever ends a prepared statement under the connection, the statement
// still runs, and is prepared afresh.
TEST_F(VorosqlTest, PreparedStatementOutlivesWhatEndsIt) {
  struct Case {
    const char* name;
    const char* endIt;  // on another connection, or "DEALLOCATE ALL" on this one
  };
  const Case kCases[] = {
      {"backend terminated", "terminate"},
      {"deallocated on the session", "DEALLOCATE ALL"},
      {"table changed shape", "ALTER TABLE prep_shape ADD COLUMN extra int DEFAULT 7"},
  };
  // SELECT * makes the result depend on the table's columns. PostgreSQL refuses to run a prepared
  // statement whose result columns have changed, which is what the ALTER TABLE case provokes.
  const std::string sql = "SELECT * FROM prep_shape WHERE k=$1";
  // A fresh table of one row, read once on a new connection.
  auto start = [&sql](RawConn& raw) {
    // The table is made through _db but read over a connection with its own role, hence the GRANT.
    // These statements also reset the shape that the previous case may have altered.
    ASSERT_TRUE(_db->Exec("DROP TABLE IF EXISTS prep_shape; CREATE TABLE prep_shape (k int); "
                          "INSERT INTO prep_shape VALUES (1); GRANT SELECT ON prep_shape TO PUBLIC;"));
    ASSERT_TRUE(_db->ConnectRaw(&raw.conn));
    EXPECT_EQ(Cell(raw.conn, sql, {"1"}), "1");
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawConn raw;
    start(raw);
    // An ASSERT inside the lambda leaves the lambda only, so the test has to ask whether it failed
    // before going on.
    ASSERT_FALSE(HasFatalFailure());
    PGresult* res = nullptr;
    ASSERT_EQ(ExecuteSQL("SELECT pg_backend_pid()", &res, raw.conn), 1);
    const std::string pid = Value(res);
    PQclear(res);
    const std::string endIt = c.endIt;
    if (endIt == "terminate") {
      ASSERT_EQ(_db->Scalar("SELECT pg_terminate_backend(" + pid + ", 10000)"), "t");
    } else if (endIt == "DEALLOCATE ALL") {
      // Prepared statements belong to a session, so this has to run on the same connection. The
      // client is not told, and still believes that its statement exists.
      ASSERT_EQ(ExecuteSQL(endIt, nullptr, raw.conn), 1);
    } else {
      ASSERT_TRUE(_db->Exec(endIt));
    }
    testing::internal::CaptureStdout();
    // A new session is known as such before anything runs on it, even
    // inside a transaction, where a failed try could not be taken back.
    const bool bInTransaction = endIt == "terminate";
    if (bInTransaction) {
      EXPECT_EQ(ExecuteSQL("BEGIN", nullptr, raw.conn), 1);
    }
    int rc = 0;
    // Cell reads the last column: after the ALTER that is extra with its default 7, otherwise k
    // with the value 1.
    const std::string last = endIt.rfind("ALTER", 0) == 0 ? "7" : "1";
    EXPECT_EQ(Cell(raw.conn, sql, {"1"}, &rc), last);
    if (bInTransaction) {
      EXPECT_EQ(ExecuteSQL("COMMIT", nullptr, raw.conn), 1);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(printed.find("failed"), std::string::npos) << printed;
    // Two more runs use the statement prepared afresh and show that recovery left a working state,
    // not just one lucky result.
    EXPECT_EQ(Cell(raw.conn, sql, {"1"}), last);
    EXPECT_EQ(Cell(raw.conn, sql, {"1"}), last);
  }
  // Inside a transaction the changed table fails that transaction only.
  RawConn raw;
  start(raw);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(_db->Exec("ALTER TABLE prep_shape ADD COLUMN extra int DEFAULT 7"));
  ASSERT_EQ(ExecuteSQL("BEGIN", nullptr, raw.conn), 1);
  testing::internal::CaptureStdout();
  int rc = -1;
  // An error aborts a PostgreSQL transaction, so a second try inside it would be refused as well.
  // The failure has to reach the caller, who rolls back and starts over.
  EXPECT_EQ(Cell(raw.conn, sql, {"1"}, &rc), "<failed>");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(ExecuteSQL("ROLLBACK", nullptr, raw.conn), 1);
  // After the rollback the same text must work again with the new shape, so the outdated statement
  // may not linger.
  EXPECT_EQ(Cell(raw.conn, sql, {"1"}), "7");
  ASSERT_TRUE(_db->Exec("DROP TABLE prep_shape"));
}

TEST_F(VorosqlTest, FinishedConnectionIsClosedOnce) {
  struct Case {
    const char* name;
    int finishes;
    bool disconnectToo;
  };
  const Case kCases[] = {
      {"finish", 1, false},
      {"finish twice", 2, false},
      {"finish then disconnect", 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto impl = DBConnImpl::Create();
    ASSERT_TRUE(impl->mConnect(_db->cluster().host(), _db->name(), SessionDatabase::kServerRole,
                               SessionDatabase::kServerPassword));
    // Closing has to leave the object without a connection, so that a second mFinish or a
    // following disconnect finds nothing to free.
    for (int i = 0; i < c.finishes; ++i) impl->mFinish();
    if (c.disconnectToo) impl->mDisconnectFromSQL();
    testing::internal::CaptureStdout();
    // After closing, a statement is refused with the usual message, as on an object that was never
    // connected, and no freed connection is used.
    EXPECT_EQ(impl->mExecuteSQL("SELECT 1", nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No SQL Connection!\n");
    // Destruction must not close it again (the sanitizer build catches that).
  }
}

TEST_F(VorosqlTest, ConnectingAgainReplacesTheConnection) {
  DBConnImpl impl;
  ASSERT_TRUE(impl.mConnect(_db->cluster().host(), _db->name(), SessionDatabase::kServerRole,
                            SessionDatabase::kServerPassword));
  PGresult* res = nullptr;
  ASSERT_EQ(impl.mExecuteSQL("SELECT pg_backend_pid()", &res), 1);
  const std::string first = Value(res);
  impl.mClear(res);
  // Connects the same object a second time without closing it first, so mConnect has to dispose of
  // the old connection itself.
  ASSERT_TRUE(impl.mConnect(_db->cluster().host(), _db->name(), SessionDatabase::kServerRole,
                            SessionDatabase::kServerPassword));
  res = nullptr;
  ASSERT_EQ(impl.mExecuteSQL("SELECT pg_backend_pid()", &res), 1);
  EXPECT_NE(Value(res), first);
  impl.mClear(res);
  // The first connection was closed, not left open.
  EXPECT_TRUE(BackendGone(*_db, first));
  // A failed connect keeps the working one.
  testing::internal::CaptureStdout();
  // The wrong password fails the new connection. The old one may therefore be given up only after
  // the new one has succeeded, or the statement below would find no connection.
  EXPECT_FALSE(impl.mConnect(_db->cluster().host(), _db->name(), SessionDatabase::kServerRole, "wrong"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(impl.mExecuteSQL("SELECT 1", nullptr), 1);
}

}  // namespace
