#include "EventLog.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "AutoClearQuery.h"
#include "DBConnImpl.h"
#include "RedundancySpool.h"
#include "ServerClock.h"
#include "ServerLog.h"
#include "VoroDBConn.h"
#include "vorosql.h"

namespace {

using Clock = std::chrono::steady_clock;

// After a writer could not connect, events alone do not start another one for
// this long (a flush still does), so a database outage does not turn every
// event into a connection attempt.
constexpr auto kConnectRetryDelay = std::chrono::seconds(5);

// Always taken before value_clause_lock. Plain mutexes need no set-up, so two
// threads may call DBLog first at the same time.
std::mutex thread_check_lock;
std::mutex value_clause_lock;
std::atomic<bool> bLoggingSemsInit{false};

// Guarded by value_clause_lock.
std::deque<dblog_unescaped_values> queued_dblog_values_clauses;
std::size_t nQueueLimit = kDefaultDBLogQueueLimit;
Clock::time_point tpNoRetryBefore;

// Guarded by thread_check_lock.
std::thread pttDBLogWriteWorker;
db_write_worker_thread_struct dblog_args;

// Called with value_clause_lock held.
void DropOldestBeyondLimit() {
  const std::size_t size = queued_dblog_values_clauses.size();
  if (size <= nQueueLimit) return;
  const std::size_t drop = size - nQueueLimit;
  queued_dblog_values_clauses.erase(queued_dblog_values_clauses.begin(),
                                    queued_dblog_values_clauses.begin() + static_cast<std::ptrdiff_t>(drop));
  writeToLog(true, "WARNING: DB Log queue over %zu events, dropped the %zu oldest\n", nQueueLimit, drop);
}

// A batch that could not be written goes back in front of the events queued
// since, so the order stays that of the calls.
void RequeueBatch(std::vector<dblog_unescaped_values>& batch) {
  std::lock_guard<std::mutex> lock(value_clause_lock);
  queued_dblog_values_clauses.insert(queued_dblog_values_clauses.begin(), std::make_move_iterator(batch.begin()),
                                     std::make_move_iterator(batch.end()));
  batch.clear();
  DropOldestBeyondLimit();
}

void JoinWriter() {
  if (pttDBLogWriteWorker.joinable()) pttDBLogWriteWorker.join();
}

// Escaped for a literal; text that cannot be escaped becomes empty text, so
// one bad value never costs the rest of its batch.
std::string EscapedValue(VoroDBConn& dbc, const std::string& text) {
  std::string escaped = dbc.mSqlEscape(text);
  if (escaped == kSqlEscapeFailed) {
    writeToLog(true, "WARNING: event log value could not be escaped, stored as empty text\n");
    return "";
  }
  return escaped;
}

std::string BuildInsert(VoroDBConn& dbc, const std::vector<dblog_unescaped_values>& batch) {
  std::string sql = "INSERT INTO eventlog (company,accesscode,username,eventtime,event) VALUES ";
  bool bFirst = true;
  for (const auto& row : batch) {
    if (!bFirst) sql += ",";
    bFirst = false;
    sql += "('" + EscapedValue(dbc, row.company) + "','" + EscapedValue(dbc, row.accesscode) + "','" +
           EscapedValue(dbc, row.username) + "','" + EscapedValue(dbc, row.eventtime) + "','" +
           EscapedValue(dbc, row.event) + "')";
  }
  return sql;
}

// Called with both locks held and no writer left: hands the queue to a new writer.
void StartBatch() {
  if (queued_dblog_values_clauses.empty()) return;
  auto batch = std::make_unique<std::vector<dblog_unescaped_values>>(
      std::make_move_iterator(queued_dblog_values_clauses.begin()),
      std::make_move_iterator(queued_dblog_values_clauses.end()));
  queued_dblog_values_clauses.clear();
  dblog_args.bWorkerJoinable = false;
  dblog_args.return_code = 0;
  dblog_args.pvals = std::move(batch);
  try {
    pttDBLogWriteWorker = std::thread(DBWrite_Thread, &dblog_args);
  } catch (const std::system_error& e) {
    writeToLog(true, "WARNING: DB Log worker thread could not be started: %s\n", e.what());
    auto& rows = *dblog_args.pvals;
    queued_dblog_values_clauses.insert(queued_dblog_values_clauses.begin(), std::make_move_iterator(rows.begin()),
                                       std::make_move_iterator(rows.end()));
    dblog_args.pvals.reset();
    DropOldestBeyondLimit();
  }
}

void WriteBatch(db_write_worker_thread_struct* args) {
  std::unique_ptr<std::vector<dblog_unescaped_values>> batch = std::move(args->pvals);
  FileSystemOpsImpl ops;
  VoroDBConn dbc(DBConnImpl::Create(), &ops);
  if (!dbc.mConnectSQLWithDefaults()) {
    writeToLog(true, "Warning - DB Log worker thread could not open a Postgres connection\n");
    {
      std::lock_guard<std::mutex> lock(value_clause_lock);
      tpNoRetryBefore = Clock::now() + kConnectRetryDelay;
    }
    RequeueBatch(*batch);
    args->return_code = -1;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(value_clause_lock);
    tpNoRetryBefore = Clock::time_point();
  }
  const std::string sql = BuildInsert(dbc, *batch);
  const std::size_t rows = batch->size();
  batch.reset();
  const bool bWritten = AutoClearQuery(&dbc, sql).getCallResult() == 1;
  dbc.mDisconnectFromSQL();
  // A replica replays only what this database took.
  if (bWritten) {
    redundantInfoToSend(sql.c_str(), &ops);
  } else {
    writeToLog(true, "ERROR: DB Log batch of %zu events could not be written\n", rows);
  }
  args->return_code = 0;
}

}  // namespace

void DBWrite_Thread(db_write_worker_thread_struct* args) {
  try {
    WriteBatch(args);
  } catch (const std::exception& e) {
    writeToLog(true, "ERROR: Exception in DB log writer thread: %s\n", e.what());
  } catch (...) {
    writeToLog(true, "ERROR: Exception in DB log writer thread: unknown\n");
  }
  args->bWorkerJoinable = true;
}

bool InitiateDBLog() {
  bLoggingSemsInit = true;
  writeToLog(true, "DB Log semaphores initiated\n");
  return true;
}

void DBLog(std::string sSessionAgency, std::string sSessionAccessCode, std::string sUserName, std::string sEvent,
           bool bFlushImmediately, bool bBlockOnComplete) {
  if (!bLoggingSemsInit) InitiateDBLog();
  std::size_t queued = 0;
  bool bBackingOff = false;
  {
    std::lock_guard<std::mutex> lock(value_clause_lock);
    if (!sEvent.empty()) {
      queued_dblog_values_clauses.push_back({std::move(sSessionAgency), std::move(sUserName),
                                             std::move(sSessionAccessCode), getTimestampString(), std::move(sEvent)});
      DropOldestBeyondLimit();
    }
    queued = queued_dblog_values_clauses.size();
    bBackingOff = Clock::now() < tpNoRetryBefore;
  }
  if (!bFlushImmediately && (queued <= max_queued_entries || bBackingOff)) return;

  std::unique_lock<std::mutex> check(thread_check_lock, std::defer_lock);
  if (bFlushImmediately) {
    check.lock();
  } else if (!check.try_lock()) {
    return;
  }
  if (pttDBLogWriteWorker.joinable()) {
    // A flush waits for the batch in progress; an event only picks up a
    // finished one and otherwise leaves its row queued for later.
    if (!bFlushImmediately && !dblog_args.bWorkerJoinable) return;
    JoinWriter();
  }
  {
    std::lock_guard<std::mutex> lock(value_clause_lock);
    StartBatch();
  }
  if (bFlushImmediately && bBlockOnComplete) JoinWriter();
}

void CloseDBLog() {
  writeToLog(true, "Flushing and closing DB log thread\n");
  DBLog("", "", "", "", true, true);
  const std::size_t left = DBLogQueueLength();
  if (left > 0) writeToLog(true, "WARNING: %zu events could not be written to the DB log\n", left);
  writeToLog(true, "DB Log thread flushed and closed\n");
  bLoggingSemsInit = false;
}

std::size_t DBLogQueueLength() {
  std::lock_guard<std::mutex> lock(value_clause_lock);
  return queued_dblog_values_clauses.size();
}

void SetDBLogQueueLimit(std::size_t limit) {
  std::lock_guard<std::mutex> lock(value_clause_lock);
  nQueueLimit = std::max(limit, max_queued_entries + 1);
  DropOldestBeyondLimit();
}
