// The replication spool of a run: event-log batches and caption-log changes
// replayed with psql, in the order they were written, into a second database
// give the same rows as the first.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "EventLog.h"
#include "SessionTestKit.h"
#include "VoroDBConn.h"

namespace {

using voro_test::AdminConn;
using voro_test::Lit;
using voro_test::RecordingFileSystemOps;
using voro_test::SessionDatabase;
using voro_test::SpoolFolder;

// Each test gets a newly created primary database; the replica is made by the test itself.
class SpoolReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    _db = SessionDatabase::Create("spool_replay_primary", &err);
    ASSERT_NE(_db, nullptr) << err;
    _admin = std::make_unique<AdminConn>(*_db);
    ASSERT_TRUE(_admin->ok());
    _db->SetAsDefaults();
  }
  // Runs even when an ASSERT ended the test early, and while _db still exists, so events logged
  // with false, false do not stay pending for the next test.
  void TearDown() override { DBLog("", "", "", "", true, true); }

  std::unique_ptr<SessionDatabase> _db;
  // Declared after _db so that it is destroyed first and the connection closes before its database
  // object goes.
  std::unique_ptr<AdminConn> _admin;
};

TEST_F(SpoolReplayTest, ASecondDatabaseGetsTheSameRows) {
  std::string err;
  auto replica = SessionDatabase::Create("spool_replay_replica", &err);
  ASSERT_NE(replica, nullptr) << err;
  AdminConn replicaAdmin(*replica);
  ASSERT_TRUE(replicaAdmin.ok());
  SpoolFolder spool;

  // Caption periods, through a database object whose spool calls are recorded
  // in order (a close must replay before the open that follows it).
  ASSERT_TRUE(_admin->Exec(
      "INSERT INTO login VALUES ('O''Neil', 'cap \\1', 'captioner', 'x'), ('acme', 'enc', 'encoder', 'x');"
      "INSERT INTO connclients (cid, organization, username, connflags) VALUES (1, 'O''Neil', 'cap \\1', 0), "
      "(2, 'acme', 'enc', 1)"));
  // Declared before dbc, which keeps a pointer to it, so it outlives the database object.
  RecordingFileSystemOps ops;
  auto dbc = voro_test::ConnectWithOps(*_db, &ops);
  ASSERT_NE(dbc, nullptr);
  // The second start closes the first period and opens another, the stop closes that one, and the
  // last start opens a third that stays open: three rows, two with an end time, from four calls
  // that spool one file each.
  for (bool start : {true, true, false, true}) dbc->CaptionLog(1, 2, start);
  ASSERT_EQ(ops.moved.size(), 4u);

  for (int i = 0; i < 1200; ++i) DBLog("acme", "news", "cap", "it's event " + std::to_string(i), false, false);
  // The final true, true writes out what the 1200 calls before it left pending, giving 1201 rows.
  // Its texts add a non-ASCII letter, a quote and a backslash.
  DBLog("Zoë", "c'de", "u\\x", "last one", true, true);
  ASSERT_EQ(_admin->Scalar("SELECT count(*) FROM eventlog"), "1201");

  // The outbox holds both kinds of file, so the recorded caption paths are used to tell the event
  // files apart.
  const std::set<std::string> captionFiles(ops.moved.begin(), ops.moved.end());
  for (const auto& path : ops.moved) {
    std::string out;
    EXPECT_TRUE(voro_test::ReplaySpoolFile(*replica, path, &out)) << out;
  }
  int eventFiles = 0;
  for (const auto& path : spool.Files()) {
    if (captionFiles.count(path) != 0) continue;
    ++eventFiles;
    std::string out;
    EXPECT_TRUE(voro_test::ReplaySpoolFile(*replica, path, &out)) << out;
  }
  EXPECT_EQ(eventFiles, 2);

  // One string stands for the whole table: the row count and a hash of the rows. The ORDER BY
  // inside the aggregate matters, since the two databases may return rows in different orders.
  const std::string events =
      "SELECT count(*) || ' ' || md5(string_agg(concat_ws('|', company, accesscode, username, eventtime, event), "
      "E'\\n' ORDER BY eventtime, event, company, accesscode, username)) FROM eventlog";
  // count(endtime) skips NULL, so periods still open show up as the gap between the two counts.
  const std::string captions =
      "SELECT count(*) || ' ' || count(endtime) || ' ' || md5(string_agg(concat_ws('|', enccompany, encusername, "
      "capcompany, capusername, starttime, endtime), E'\\n' ORDER BY starttime, endtime)) FROM captionlog";
  // The hashes include the time columns, so a replay that stamped rows with its own clock would
  // fail here.
  EXPECT_EQ(replicaAdmin.Scalar(events), _admin->Scalar(events));
  EXPECT_EQ(replicaAdmin.Scalar(captions), _admin->Scalar(captions));
  // Two empty tables would also compare equal; this pins the rows that the four calls must leave.
  EXPECT_EQ(_admin->Scalar("SELECT count(*) || ' ' || count(endtime) FROM captionlog"), "3 2");
}

// Texts that a replaying session could read otherwise: with standard strings
// off a final backslash swallows the closing quote, and a session in another
// client encoding would store other characters.
TEST_F(SpoolReplayTest, LiteralsReplayTheSameWhateverEitherSessionSets) {
  // Besides the final backslash, these hold quotes, sequences that escape parsing would change,
  // line breaks, and characters that Latin-1 cannot represent.
  const std::vector<std::string> kValues = {
      "ends in a backslash\\", "it's \"quoted\" ''twice''", "back\\slash \\\\ \\n \\' \\x41 \\\\",
      "two\nlines\r\nand a tab\t", "Zo\u00eb \u2013 \u5b57\u5e55 \U0001f600",
  };
  struct Case {
    const char* name;
    bool writerStandardStrings;  // the server role's own setting on the first database
    std::string replayEnvironment;
  };
  const Case kCases[] = {
      {"both sessions with standard strings", true, ""},
      {"replaying session without standard strings", true, "PGOPTIONS='-c standard_conforming_strings=off'"},
      {"writing role without standard strings", false, ""},
      {"neither with standard strings", false, "PGOPTIONS='-c standard_conforming_strings=off'"},
      {"replaying session in Latin-1", true, "PGCLIENTENCODING=LATIN1"},
  };
  std::string err;
  auto replica = SessionDatabase::Create("spool_replay_settings", &err);
  ASSERT_NE(replica, nullptr) << err;
  AdminConn replicaAdmin(*replica);
  ASSERT_TRUE(replicaAdmin.ok());
  ASSERT_TRUE(_admin->Exec("INSERT INTO login VALUES ('acme', 'enc', 'encoder', 'x');"
                           "INSERT INTO connclients (cid, organization, username, connflags) VALUES (2, 'acme', 'enc', 1)"));
  for (size_t i = 0; i < kValues.size(); ++i) {
    // Five values give cids 10 to 14, clear of the encoder's cid 2.
    const std::string id = std::to_string(10 + i);
    ASSERT_TRUE(_admin->Exec("INSERT INTO login VALUES (" + Lit(kValues[i]) + ", " + Lit(kValues[i]) +
                             ", 'captioner', 'x'); INSERT INTO connclients (cid, organization, username, connflags) "
                             "VALUES (" + id + ", " + Lit(kValues[i]) + ", " + Lit(kValues[i]) + ", 0)"));
  }
  const std::string role = SessionDatabase::kServerRole;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A role setting reaches only sessions started afterwards, so it must come before
    // ConnectWithOps below.
    ASSERT_TRUE(_admin->Exec("ALTER ROLE " + role + " IN DATABASE " + _db->name() +
                             " SET standard_conforming_strings = " + (c.writerStandardStrings ? "on" : "off")));
    // Both sides start each case empty; rows left from the case before would turn the expected
    // counts of 1 into 2.
    ASSERT_TRUE(_admin->Exec("TRUNCATE captionlog, eventlog"));
    ASSERT_TRUE(replicaAdmin.Exec("TRUNCATE captionlog, eventlog"));
    SpoolFolder spool;
    RecordingFileSystemOps ops;
    auto dbc = voro_test::ConnectWithOps(*_db, &ops);
    ASSERT_NE(dbc, nullptr);
    for (size_t i = 0; i < kValues.size(); ++i) {
      dbc->CaptionLog(static_cast<uint32_t>(10 + i), 2, true);
      DBLog(kValues[i], kValues[i], kValues[i], kValues[i], false, false);
    }
    // Forces out the pending events as one batch. The checks below filter by value, so this blank
    // event cannot disturb them.
    DBLog("", "", "", "", true, true);
    ASSERT_EQ(ops.moved.size(), kValues.size());
    const auto files = spool.Files();
    // Five caption files and one event file make six.
    ASSERT_EQ(files.size(), kValues.size() + 1);
    std::string out;
    // All files share one psql session that starts with the case's settings. The SET LOCAL lines
    // in kSpoolStart last only until their transaction ends, so each file has to bring its own.
    EXPECT_TRUE(voro_test::ReplaySpoolFiles(*replica, files, &out, c.replayEnvironment)) << out;
    for (const auto& value : kValues) {
      SCOPED_TRACE(value);
      const std::string v = Lit(value);
      const std::string caption = "SELECT count(*) FROM captionlog WHERE capcompany = " + v + " AND capusername = " + v;
      const std::string event = "SELECT count(*) FROM eventlog WHERE company = " + v + " AND accesscode = " + v +
                                " AND username = " + v + " AND event = " + v;
      // The primary is checked too, because the writer's setting could already alter the text
      // there. A count of 0 means changed text, 2 a row stored twice.
      for (AdminConn* db : {_admin.get(), &replicaAdmin}) {
        EXPECT_EQ(db->Scalar(caption), "1");
        EXPECT_EQ(db->Scalar(event), "1");
      }
    }
  }
  // Takes the per-database setting off the server role again after the last case.
  ASSERT_TRUE(_admin->Exec("ALTER ROLE " + role + " IN DATABASE " + _db->name() + " RESET standard_conforming_strings"));
}

}  // namespace
