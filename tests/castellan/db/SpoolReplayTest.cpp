// The replication spool of a run: event-log batches and caption-log changes
// replayed with psql, in the order they were written, into a second database
// give the same rows as the first.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "EventLog.h"
#include "SessionTestKit.h"
#include "VoroDBConn.h"

namespace {

using voro_test::AdminConn;
using voro_test::RecordingFileSystemOps;
using voro_test::SessionDatabase;
using voro_test::SpoolFolder;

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
  void TearDown() override { DBLog("", "", "", "", true, true); }

  std::unique_ptr<SessionDatabase> _db;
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
  RecordingFileSystemOps ops;
  auto dbc = voro_test::ConnectWithOps(*_db, &ops);
  ASSERT_NE(dbc, nullptr);
  for (bool start : {true, true, false, true}) dbc->CaptionLog(1, 2, start);
  ASSERT_EQ(ops.moved.size(), 4u);

  for (int i = 0; i < 1200; ++i) DBLog("acme", "news", "cap", "it's event " + std::to_string(i), false, false);
  DBLog("Zoë", "c'de", "u\\x", "last one", true, true);
  ASSERT_EQ(_admin->Scalar("SELECT count(*) FROM eventlog"), "1201");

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

  const std::string events =
      "SELECT count(*) || ' ' || md5(string_agg(concat_ws('|', company, accesscode, username, eventtime, event), "
      "E'\\n' ORDER BY eventtime, event, company, accesscode, username)) FROM eventlog";
  const std::string captions =
      "SELECT count(*) || ' ' || count(endtime) || ' ' || md5(string_agg(concat_ws('|', enccompany, encusername, "
      "capcompany, capusername, starttime, endtime), E'\\n' ORDER BY starttime, endtime)) FROM captionlog";
  EXPECT_EQ(replicaAdmin.Scalar(events), _admin->Scalar(events));
  EXPECT_EQ(replicaAdmin.Scalar(captions), _admin->Scalar(captions));
  EXPECT_EQ(_admin->Scalar("SELECT count(*) || ' ' || count(endtime) FROM captionlog"), "3 2");
}

}  // namespace
