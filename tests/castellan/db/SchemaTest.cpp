// The schema and the servers' role: what the role may and may not do, and that
// the role setup never hands out or demotes a superuser.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AutoClearQuery.h"
#include "SessionDatabase.h"
#include "TestSupport.h"

namespace {

using voro_test::SessionDatabase;

// Runs SQL as the servers' role and as the superuser against one database, and compares each
// outcome with the rights the role is meant to hold. The database is made once for the suite, so
// rows and roles left by one test stay for the next. Seeding and catalogue checks go through _db
// as the superuser, while the statements under test go through a connection each test opens as the
// role. The last test runs the role script through psql instead and then reads pg_roles.
class SchemaTest : public ::testing::Test {
 protected:
  // release() leaves the suite owning a raw pointer that TearDownTestSuite deletes. The pointer is
  // null when creation failed, so SetUp checks it again before a test body uses it.
  static void SetUpTestSuite() {
    std::string err;
    _db = SessionDatabase::Create("schema_test", &err).release();
    ASSERT_NE(_db, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete _db;
    _db = nullptr;
  }
  void SetUp() override { ASSERT_NE(_db, nullptr); }

  static SessionDatabase* _db;
};
SessionDatabase* SchemaTest::_db = nullptr;

TEST_F(SchemaTest, ServersRoleHasTheRightsItsStatementsNeed) {
  ASSERT_TRUE(
      _db->Exec("INSERT INTO login VALUES ('acme', 'enc1', 'encoder', 'x');"
                "INSERT INTO removelist VALUES ('acme', 'enc1');"
                "INSERT INTO modifiedAC VALUES ('acme', 'news', 2);"
                "INSERT INTO captionlog VALUES ('acme', 'enc1', 'acme', 'cap1', LOCALTIMESTAMP, NULL);"
                "INSERT INTO eventlog VALUES ('acme', 'news', 'cap1', LOCALTIMESTAMP, 'login');"));
  auto dbc = _db->Connect();
  ASSERT_NE(dbc, nullptr);
  struct Case {
    const char* name;
    const char* sql;
    bool allowed;
  };
  // The cases share rows and run in order: session 12 is created, updated, then spared by the
  // wipe. The seeded numChanges of 2 drops to 1, so the delete below 1 matches no row and must
  // still succeed, because only the right counts.
  const Case kCases[] = {
      {"read accounts", "SELECT usertype, password FROM login", true},
      {"upgrade a password", "UPDATE login SET password='y' WHERE company='acme'", true},
      {"change an account type", "UPDATE login SET usertype='admin' WHERE company='acme'", false},
      {"add an account", "INSERT INTO login VALUES ('evil', 'x', 'relay', 'x')", false},
      {"remove an account", "DELETE FROM login", false},
      {"add an access code", "INSERT INTO sessions (agency, accesscode) VALUES ('acme', 'x')", false},
      {"empty the remove list", "DELETE FROM removelist", true},
      {"count down a modified code", "UPDATE modifiedAC SET numChanges = numChanges - 1", true},
      {"delete a modified code", "DELETE FROM modifiedAC WHERE numChanges < 1", true},
      {"create a session", "INSERT INTO connclients (cid, connflags) VALUES (12, 16)", true},
      {"update a session", "UPDATE connclients SET lostsince = LOCALTIMESTAMP WHERE cid=12", true},
      {"wipe live state",
       "DELETE FROM connclients WHERE cid != 12; DELETE FROM connrelays; DELETE FROM relayvertex; "
       "DELETE FROM connac; DELETE FROM multiac; DELETE FROM currentlink; DELETE FROM encoderlivecaptioners; "
       "DELETE FROM proxyendpointassignments",
       true},
      {"route a relay's messages", "INSERT INTO iopatch VALUES (7, 8, 160); DELETE FROM iopatch WHERE clientto = 7",
       true},
      {"append an event", "INSERT INTO eventlog VALUES ('a', 'b', 'c', LOCALTIMESTAMP, 'd')", true},
      {"rewrite history", "DELETE FROM eventlog", false},
      {"close a caption period", "UPDATE captionlog SET endtime = LOCALTIMESTAMP WHERE endtime IS NULL", true},
      {"drop a table", "DROP TABLE connclients", false},
      {"create a table", "CREATE TABLE public.intruder (x integer)", false},
      {"become a superuser", "ALTER ROLE castellan_test SUPERUSER", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Refused statements are expected, so whatever the query prints is dropped. The capture must
    // end before the next case, since gtest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    AutoClearQuery q(dbc.get(), c.sql);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(q.getCallResult(), c.allowed ? 1 : 0);
  }
  EXPECT_EQ(_db->Scalar("SELECT rolsuper FROM pg_roles WHERE rolname='castellan_test'"), "f");
}

// The list comes from the catalogue, so a table added to the schema without a grant fails here
// with no edit to the test. A missing right fails the SELECT even on an empty table.
TEST_F(SchemaTest, EveryTableIsReadableByTheServersRole) {
  auto dbc = _db->Connect();
  ASSERT_NE(dbc, nullptr);
  std::string tables;
  ASSERT_TRUE(_db->Exec("SELECT tablename FROM pg_tables WHERE schemaname='public' ORDER BY 1", &tables));
  size_t count = 0;
  size_t pos = 0;
  while (pos < tables.size()) {
    size_t end = tables.find('\n', pos);
    // The last name may lack a newline. For "login\n" the end is 5 and the next start 6, which is
    // the size and stops the loop.
    if (end == std::string::npos) end = tables.size();
    const std::string table = tables.substr(pos, end - pos);
    pos = end + 1;
    if (table.empty()) continue;
    SCOPED_TRACE(table);
    ++count;
    AutoClearQuery q(dbc.get(), "SELECT * FROM " + table + " LIMIT 1");
    EXPECT_EQ(q.getCallResult(), 1);
  }
  // Without a lower bound, an empty list would pass with nothing tested.
  EXPECT_GE(count, 24u);
}

TEST_F(SchemaTest, RoleSetupRefusesASuperuser) {
  voro_test::TempDir dir;
  struct Case {
    const char* name;
    std::string role;
    bool ok;
  };
  const Case kCases[] = {
      {"again for the same role", SessionDatabase::kServerRole, true},
      {"a new role", "castellan_second", true},
      {"the superuser", "postgres", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file("role.sql");
    voro_test::WriteFile(
        file, "\\set server_role " + c.role + "\n\\i " + voro_test::SessionSqlFile("server_role.sql") + "\n");
    std::string out;
    EXPECT_EQ(_db->cluster().PsqlFile(_db->name(), file, &out), c.ok) << out;
  }
  // The refused run must also have left the superuser as it was, not only reported failure.
  EXPECT_EQ(_db->Scalar("SELECT rolsuper FROM pg_roles WHERE rolname='postgres'"), "t");
  EXPECT_EQ(_db->Scalar("SELECT rolsuper FROM pg_roles WHERE rolname='castellan_second'"), "f");
  // Running it again kept the password it was given first.
  EXPECT_NE(_db->Connect(), nullptr);
}

}  // namespace
