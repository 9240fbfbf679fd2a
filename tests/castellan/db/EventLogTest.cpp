// The event-log writer against a real PostgreSQL: when batches start, that
// events never wait for a writer, the flush at close, escaping, batches kept
// while the database cannot be reached and many logging threads.
#include "EventLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SessionTestKit.h"
#include "VoroDBConn.h"
#include "vorosql.h"

namespace {

using voro_test::AdminConn;
using voro_test::LogCapture;
using voro_test::SessionDatabase;
using voro_test::SpoolFolder;

class EventLogTest : public voro_test::SessionDatabaseSuite<EventLogTest> {
 public:
  static constexpr const char* kDatabaseName = "eventlog_test";

 protected:
  void SetUp() override {
    ASSERT_NE(_db, nullptr);
    ASSERT_TRUE(_admin->Exec("TRUNCATE eventlog, captionlog, login, connclients"));
    _db->SetAsDefaults();
    ASSERT_EQ(DBLogQueueLength(), 0u);
  }
  void TearDown() override {
    _db->SetAsDefaults();
    SetDBLogQueueLimit(kDefaultDBLogQueueLimit);
    Flush();
  }

  static void Flush() { DBLog("", "", "", "", true, true); }
  static void Events(int n, const std::string& prefix = "event ") {
    for (int i = 0; i < n; ++i) DBLog("acme", "news", "cap", prefix + std::to_string(i), false, false);
  }
  static int Rows() { return std::stoi(_admin->Scalar("SELECT count(*) FROM eventlog")); }
  // Waits for something another thread does; the deadline only ends a hung run.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

};

TEST_F(EventLogTest, BatchesStartAboveAThousandOrOnAFlush) {
  SpoolFolder spool;
  struct Step {
    const char* name;
    int events;
    bool emptyEvent, flush, block;
    size_t queued;
    int rows;
    size_t spoolFiles;
  };
  const Step kSteps[] = {
      {"a flush with nothing queued starts no writer", 0, true, true, true, 0, 0, 0},
      {"1000 queued, no writer", 1000, false, false, false, 1000, 0, 0},
      {"an empty event at 1000 queues nothing and starts nothing", 0, true, false, false, 1000, 0, 0},
      {"the 1001st starts a batch", 1, false, false, false, 0, -1, 0},
      {"a blocking flush waits for it", 0, true, true, true, 0, 1001, 1},
      {"a flush without blocking starts the rest", 3, true, true, false, 0, -1, 1},
      {"the next blocking flush joins it", 0, true, true, true, 0, 1004, 2},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    Events(s.events);
    if (s.emptyEvent) DBLog("", "", "", "", s.flush, s.block);
    EXPECT_EQ(DBLogQueueLength(), s.queued);
    if (s.rows >= 0) {
      EXPECT_EQ(Rows(), s.rows);
      EXPECT_EQ(spool.Files().size(), s.spoolFiles);
    }
  }
  // One statement, one spool file per batch, rows in the order they came.
  auto files = spool.Files();
  ASSERT_EQ(files.size(), 2u);
  const std::string first = voro_test::ReadFile(files[0]) + voro_test::ReadFile(files[1]);
  EXPECT_NE(first.find("('acme','news','cap','"), std::string::npos);
  EXPECT_EQ(_admin->Scalar("SELECT count(DISTINCT event) FROM eventlog"), "1000");
  EXPECT_EQ(_admin->Scalar("SELECT bool_and(company='acme' AND accesscode='news' AND username='cap') FROM eventlog"),
            "t");
}

TEST_F(EventLogTest, EventsNeverWaitForARunningWriter) {
  // Hold the table so the writer's insert waits.
  AdminConn holder(*_db);
  ASSERT_TRUE(holder.Exec("BEGIN; LOCK TABLE eventlog IN SHARE MODE"));
  Events(1001, "first ");
  EXPECT_EQ(DBLogQueueLength(), 0u);
  // These would hang here if an event waited for the writer.
  Events(1001, "second ");
  DBLog("", "", "", "", false, false);
  EXPECT_EQ(DBLogQueueLength(), 1001u);
  EXPECT_EQ(Rows(), 0);
  ASSERT_TRUE(holder.Exec("COMMIT"));
  ASSERT_TRUE(Eventually([] { return Rows() == 1001; }));
  // Once the writer has finished, the next call joins it and starts the next batch.
  ASSERT_TRUE(Eventually([] {
    DBLog("", "", "", "", false, false);
    return DBLogQueueLength() == 0;
  }));
  Flush();
  EXPECT_EQ(Rows(), 2002);
}

TEST_F(EventLogTest, CloseWaitsForTheRunningBatchAndWritesTheRest) {
  AdminConn holder(*_db);
  ASSERT_TRUE(holder.Exec("BEGIN; LOCK TABLE eventlog IN SHARE MODE"));
  Events(1001, "first ");
  Events(5, "rest ");
  LogCapture log;
  std::thread closer(CloseDBLog);
  ASSERT_TRUE(holder.Exec("COMMIT"));
  closer.join();
  EXPECT_EQ(Rows(), 1006);
  EXPECT_EQ(DBLogQueueLength(), 0u);
  EXPECT_TRUE(log.Contains("Flushing and closing DB log thread\n"));
  EXPECT_TRUE(log.Contains("DB Log thread flushed and closed\n"));
  // Logging again after the close starts afresh.
  Events(1);
  Flush();
  EXPECT_EQ(Rows(), 1007);
  EXPECT_TRUE(log.Contains("DB Log semaphores initiated\n"));
}

TEST_F(EventLogTest, TextArrivesUnchangedAndEscapedInTheSpool) {
  SpoolFolder spool;
  struct Case {
    const char* name;
    std::string company, code, user, event;
    std::string stored;  // the event as stored
  };
  const Case kCases[] = {
      {"a quote", "acme", "news", "cap", "it's on", "it's on"},
      {"quotes and backslashes everywhere", "O'Neil \\ TV", "c'de\\", "Zoë 'x'", "\\' ''", "\\' ''"},
      {"invalid UTF-8 loses only its own value", "acme", "news", "cap", "bad \xff text", ""},
      {"text after the bad value", "acme", "news", "cap", "after", "after"},
  };
  LogCapture log;
  for (const auto& c : kCases) DBLog(c.company, c.code, c.user, c.event, false, false);
  voro_test::StdoutOf([] { Flush(); });
  EXPECT_EQ(Rows(), 4);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_admin->Scalar("SELECT count(*) FROM eventlog WHERE company=" + voro_test::Lit(c.company) +
                             " AND accesscode=" + voro_test::Lit(c.code) + " AND username=" +
                             voro_test::Lit(c.user) + " AND event=" + voro_test::Lit(c.stored)),
              "1");
  }
  EXPECT_TRUE(log.Contains("WARNING: event log value could not be escaped, stored as empty text\n"));
  auto files = spool.Files();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = voro_test::ReadFile(files[0]);
  EXPECT_NE(text.find("'it''s on'"), std::string::npos) << text;
  EXPECT_NE(text.find("'O''Neil \\ TV'"), std::string::npos) << text;
  EXPECT_EQ(text.rfind(voro_test::kSpoolStart + "INSERT INTO eventlog (company,accesscode,username,eventtime,event) VALUES ('", 0),
            0u);
  EXPECT_EQ(text.substr(text.size() - 11), ");\nCOMMIT;\n");
}

TEST_F(EventLogTest, BatchesThatCannotConnectGoBackToTheQueueWithinItsBound) {
  SpoolFolder spool;
  const auto good = getDefaultDatabaseConnectParams();
  setDefaultDatabaseConnectParams(good.host, "no_such_database", good.user, good.password);
  SetDBLogQueueLimit(1001);
  LogCapture log;
  Events(1000);
  voro_test::StdoutOf([] { Flush(); });
  EXPECT_TRUE(log.Contains("Warning - DB Log worker thread could not open a Postgres connection\n"));
  EXPECT_EQ(DBLogQueueLength(), 1000u);
  // Past the bound the oldest go, with a line each time.
  voro_test::StdoutOf([] {
    for (int i = 1000; i < 1005; ++i) DBLog("acme", "news", "cap", "event " + std::to_string(i), false, false);
  });
  EXPECT_EQ(DBLogQueueLength(), 1001u);
  EXPECT_TRUE(log.Contains("WARNING: DB Log queue over 1001 events, dropped the 1 oldest\n"));
  EXPECT_TRUE(spool.Files().empty());

  // A last failing flush leaves no writer running while the defaults change.
  voro_test::StdoutOf([] { Flush(); });
  _db->SetAsDefaults();
  Flush();
  EXPECT_EQ(DBLogQueueLength(), 0u);
  EXPECT_EQ(Rows(), 1001);
  EXPECT_EQ(_admin->Scalar("SELECT count(*) FROM eventlog WHERE event IN ('event 0', 'event 3')"), "0");
  EXPECT_EQ(_admin->Scalar("SELECT count(*) FROM eventlog WHERE event IN ('event 4', 'event 1004')"), "2");
  EXPECT_EQ(spool.Files().size(), 1u);
}

TEST_F(EventLogTest, FailedInsertIsNotSpooled) {
  SpoolFolder spool;
  const std::string role = SessionDatabase::kServerRole;
  ASSERT_TRUE(_admin->Exec("REVOKE INSERT ON eventlog FROM " + role));
  LogCapture log;
  Events(3);
  voro_test::StdoutOf([] { Flush(); });
  ASSERT_TRUE(_admin->Exec("GRANT INSERT ON eventlog TO " + role));
  EXPECT_TRUE(log.Contains("ERROR: DB Log batch of 3 events could not be written\n"));
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(spool.Files().empty());
}

TEST_F(EventLogTest, ManyThreadsLogAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kEach = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        DBLog("acme", "news", "t" + std::to_string(t), std::to_string(i), false, false);
      }
    });
  }
  for (auto& t : threads) t.join();
  CloseDBLog();
  EXPECT_EQ(Rows(), kThreads * kEach);
  EXPECT_EQ(_admin->Scalar("SELECT count(DISTINCT username || '/' || event) FROM eventlog"),
            std::to_string(kThreads * kEach));
}

}  // namespace
