#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Bytea.h"
#include "PgCluster.h"
#include "RedundancySpool.h"
#include "ServerLog.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Every file fixes how its literals read, whatever the replaying session uses.
const std::string kStart = "BEGIN;\nSET LOCAL standard_conforming_strings = on;\nSET LOCAL client_encoding = 'UTF8';\n";
std::string SpoolText(const std::string& sql) { return kStart + sql + ";\nCOMMIT;\n"; }

// A spool rooted in a temporary folder, with the log writing to a file there so
// the spool's error lines can be read back.
class RedundancySpool : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Tmp());
    fs::create_directories(Outbox());
    fs::create_directories(_logDir.path() + "/sys");
    ASSERT_TRUE(voro_test::WriteFile(_logDir.path() + "/sys/currentlyusedlogfile.name", "spool.log\n"));
    ASSERT_TRUE(setupLogging(false, _logDir.path() + "/"));
    setRedundancySpoolRoot(_root.path());
    setRedundancyFileMode(0640);
  }
  void TearDown() override {
    closeRedundancyInfoFile();
    closeLog();
  }
  std::string Tmp() const { return _root.path() + "/tmp"; }
  std::string Outbox() const { return _root.path() + "/readyForOutbound"; }
  std::string LogText() {
    flushLog();
    return voro_test::ReadFile(_logDir.path() + "/spool.log");
  }
  // Spools one statement and returns the name of the one new outbox file ("" if none).
  std::string SpoolOne(const std::string& sql, FileSystemOps& ops) {
    const auto before = Files(Outbox());
    redundantInfoToSend(sql.c_str(), &ops);
    const auto after = Files(Outbox());
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_LE(added.size(), 1u);
    return added.empty() ? "" : added.front();
  }

  voro_test::TempDir _root;
  voro_test::TempDir _logDir;
};

TEST_F(RedundancySpool, ReplayedFilesReproduceTheRows) {
  voro_test::PgCluster* pg = voro_test::PgCluster::Shared();
  ASSERT_NE(pg, nullptr) << voro_test::PgCluster::StartError();
  std::string err;
  ASSERT_TRUE(pg->CreateDatabase("spool_replica", &err)) << err;
  ASSERT_TRUE(pg->Psql("spool_replica", "CREATE TABLE eventlog (id int PRIMARY KEY, note text, k bytea)", &err)) << err;

  const unsigned char key[] = {0x00, 0x5c, 0x27, 0xff, 0x41, 0x0a};
  std::string keyText;
  ArrayToBytea(keyText, key, sizeof key);
  const std::string kStatements[] = {
      "INSERT INTO eventlog VALUES (1, 'first', NULL)",
      "INSERT INTO eventlog VALUES (2, 'it''s quoted', E'" + keyText + "')",
      "INSERT INTO eventlog VALUES (3, 'two\nlines', NULL), (4, 'batch', NULL)",
      "UPDATE eventlog SET note = 'changed' WHERE id = 1",
      "DELETE FROM eventlog WHERE id = 4",
  };
  FileSystemOpsImpl ops;
  std::vector<std::string> spooled;
  for (const auto& sql : kStatements) {
    SCOPED_TRACE(sql);
    const std::string name = SpoolOne(sql, ops);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(name.rfind("cs", 0), 0u);
    const std::string path = Outbox() + "/" + name;
    EXPECT_EQ(voro_test::ReadFile(path), SpoolText(sql));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    spooled.push_back(path);
  }
  EXPECT_TRUE(Files(Tmp()).empty());

  for (const auto& path : spooled) {
    std::string out;
    ASSERT_TRUE(pg->PsqlFile("spool_replica", path, &out)) << path << ": " << out;
  }
  EXPECT_EQ(pg->Scalar("spool_replica",
                       "SELECT string_agg(id || ':' || note || ':' || coalesce(encode(k, 'hex'), '-'), '|' ORDER BY id)"
                       " FROM eventlog"),
            "1:changed:-|2:it's quoted:005c27ff410a|3:two\nlines:-");
}

// Records every call; makes real files so the writes can be checked.
class RecordingOps : public FileSystemOpsImpl {
 public:
  std::vector<std::string> calls;
  bool bMakeFails = false;
  bool bTesting = false;
  int nFailChmod = 0;
  int nFailMove = 0;
  // Decides how much of each write goes through: returns the count to write, or -1 to fail.
  std::function<ssize_t(size_t attempt, size_t length)> writePolicy;
  size_t nWrites = 0;

  int changeFileMode(const char* path, mode_t mode) override {
    calls.push_back("chmod " + std::string(path) + " " + std::to_string(mode));
    if (nFailChmod) {
      errno = EPERM;
      return -1;
    }
    return FileSystemOpsImpl::changeFileMode(path, mode);
  }
  int moveFile(const char* from, const char* to) override {
    calls.push_back("move " + std::string(from) + " " + to);
    if (nFailMove) {
      errno = EXDEV;
      return -1;
    }
    return FileSystemOpsImpl::moveFile(from, to);
  }
  int makeTempFile(char* pathTemplate) override {
    calls.push_back("make " + std::string(pathTemplate));
    if (bMakeFails) {
      errno = ENOENT;
      return -1;
    }
    return FileSystemOpsImpl::makeTempFile(pathTemplate);
  }
  bool testingRedundancy() override { return bTesting; }
  ssize_t writeFile(int fd, const void* data, size_t length) override {
    if (!writePolicy) return FileSystemOpsImpl::writeFile(fd, data, length);
    const ssize_t allowed = writePolicy(nWrites++, length);
    if (allowed < 0) {
      errno = ENOSPC;
      return -1;
    }
    return FileSystemOpsImpl::writeFile(fd, data, static_cast<size_t>(allowed));
  }
  int removeFile(const char* path) override {
    calls.push_back("remove " + std::string(path));
    return FileSystemOpsImpl::removeFile(path);
  }
};

TEST_F(RedundancySpool, MakesChangesModeThenMoves) {
  RecordingOps ops;
  const std::string name = SpoolOne("SELECT 1", ops);
  ASSERT_FALSE(name.empty());
  const std::string tmpName = Tmp() + "/" + name;
  const std::vector<std::string> expected = {
      "make " + Tmp() + "/csXXXXXX",
      "chmod " + tmpName + " " + std::to_string(0640),
      "move " + tmpName + " " + Outbox() + "/" + name,
  };
  EXPECT_EQ(ops.calls, expected);

  setRedundancyFileMode(0755);
  RecordingOps wide;
  const std::string second = SpoolOne("SELECT 2", wide);
  ASSERT_EQ(wide.calls.size(), 3u);
  EXPECT_EQ(wide.calls[1], "chmod " + Tmp() + "/" + second + " " + std::to_string(0755));
}

TEST_F(RedundancySpool, FailuresLeaveNothingInTheOutbox) {
  struct Case {
    const char* name;
    std::function<void(RecordingOps&)> arrange;
    const char* logged;
  };
  const Case kCases[] = {
      {"no temporary file", [](RecordingOps& o) { o.bMakeFails = true; }, "cannot create replication spool file"},
      {"write fails part way",
       [](RecordingOps& o) {
         o.writePolicy = [](size_t attempt, size_t length) -> ssize_t {
           return attempt == 0 ? static_cast<ssize_t>(std::min<size_t>(length, 10)) : -1;
         };
       },
       "writing replication spool file"},
      {"write fails at once", [](RecordingOps& o) { o.writePolicy = [](size_t, size_t) -> ssize_t { return -1; }; },
       "writing replication spool file"},
      {"write makes no progress", [](RecordingOps& o) { o.writePolicy = [](size_t, size_t) -> ssize_t { return 0; }; },
       "writing replication spool file"},
      {"mode change fails", [](RecordingOps& o) { o.nFailChmod = 1; }, "cannot set the mode"},
      {"move fails", [](RecordingOps& o) { o.nFailMove = 1; }, "cannot move replication spool file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingOps ops;
    c.arrange(ops);
    EXPECT_EQ(SpoolOne("INSERT INTO t VALUES (1)", ops), "");
    EXPECT_TRUE(Files(Outbox()).empty());
    EXPECT_TRUE(Files(Tmp()).empty()) << "the temporary file must be removed";
    EXPECT_NE(LogText().find(std::string("ERROR: ") + c.logged), std::string::npos) << LogText();
    if (ops.bMakeFails) {
      EXPECT_EQ(ops.calls.size(), 1u) << "only the make is tried";
    }
  }
}

TEST_F(RedundancySpool, ShortWritesAreContinued) {
  const std::string sql = "INSERT INTO t VALUES ('" + std::string(300, 'z') + "')";
  struct Case {
    const char* name;
    size_t chunk;
  };
  const Case kCases[] = {{"one byte at a time", 1}, {"seven bytes at a time", 7}, {"whole", 100000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingOps ops;
    const size_t chunk = c.chunk;
    ops.writePolicy = [chunk](size_t, size_t length) -> ssize_t {
      return static_cast<ssize_t>(std::min(length, chunk));
    };
    const std::string name = SpoolOne(sql, ops);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(voro_test::ReadFile(Outbox() + "/" + name), SpoolText(sql));
  }
}

TEST_F(RedundancySpool, TheBaseOperationsTouchNothing) {
  FileSystemOps nothing;
  redundantInfoToSend("SELECT 1", &nothing);
  redundantInfoToSend("SELECT 1", nullptr);
  EXPECT_TRUE(Files(Outbox()).empty());
  EXPECT_TRUE(Files(Tmp()).empty());
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "standard input must stay open";
}

TEST_F(RedundancySpool, MissingSpoolFolderIsLoggedAndSkipped) {
  setRedundancySpoolRoot(_root.path() + "/absent");
  FileSystemOpsImpl ops;
  redundantInfoToSend("SELECT 1", &ops);
  EXPECT_TRUE(Files(Outbox()).empty());
  EXPECT_NE(LogText().find("ERROR: cannot create replication spool file " + _root.path() + "/absent/tmp/cs"),
            std::string::npos);
}

TEST_F(RedundancySpool, ConcurrentWritersProduceCompleteFilesWithDistinctNames) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      FileSystemOpsImpl ops;
      for (int i = 0; i < kEach; ++i) {
        const std::string sql = "INSERT INTO t VALUES (" + std::to_string(t * 1000 + i) + ")";
        redundantInfoToSend(sql.c_str(), &ops);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> bodies;
  for (const auto& name : Files(Outbox())) bodies.insert(voro_test::ReadFile(Outbox() + "/" + name));
  EXPECT_EQ(Files(Outbox()).size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(bodies.count(SpoolText("INSERT INTO t VALUES (" + std::to_string(t * 1000 + i) + ")")), 1u);
    }
  }
  EXPECT_TRUE(Files(Tmp()).empty());
}

// In simple (debug) logging the disk spool is off unless the operations ask for it.
TEST(RedundancySpoolSimpleMode, WritesOnlyWhenTestingRedundancy) {
  voro_test::TempDir root;
  fs::create_directories(root.path() + "/tmp");
  fs::create_directories(root.path() + "/readyForOutbound");
  setRedundancySpoolRoot(root.path());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(setupLogging(true, root.path() + "/"));
  FileSystemOpsImpl disk;
  redundantInfoToSend("SELECT 1", &disk);
  EXPECT_TRUE(Files(root.path() + "/readyForOutbound").empty());
  RecordingOps testing;
  testing.bTesting = true;
  redundantInfoToSend("SELECT 2", &testing);
  closeLog();
  testing::internal::GetCapturedStdout();
  const auto written = Files(root.path() + "/readyForOutbound");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(voro_test::ReadFile(root.path() + "/readyForOutbound/" + *written.begin()), SpoolText("SELECT 2"));

  // Back to file mode for whatever runs next in this process.
  fs::create_directories(root.path() + "/sys");
  voro_test::WriteFile(root.path() + "/sys/currentlyusedlogfile.name", "x.log\n");
  ASSERT_TRUE(setupLogging(false, root.path() + "/"));
  closeLog();
  EXPECT_FALSE(isSimpleLogging());
}

}  // namespace
