// The session event log: any thread queues an event in memory with DBLog and
// returns at once; batches of queued events are written to table eventlog by
// one short-lived writer thread at a time, each with its own database
// connection, as one multi-row INSERT that is also handed to the replication
// spool. Batches are written, and spooled, in the order their events were queued.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// One queued event, as the caller gave it; the writer escapes it.
struct dblog_unescaped_values {
  std::string company;
  std::string username;
  std::string accesscode;
  std::string eventtime;  // local time with microseconds, taken when queued
  std::string event;
};

// Hand-over between DBLog and the current batch writer.
struct db_write_worker_thread_struct {
  // Set last by the writer: its batch is done and it may be joined.
  std::atomic<bool> bWorkerJoinable{false};
  // The batch; the writer takes it over.
  std::unique_ptr<std::vector<dblog_unescaped_values>> pvals;
  // 0 written (or failed in the database, which loses the batch), -1 no
  // connection (the batch went back to the queue).
  std::atomic<int> return_code{0};
};

// Queue length above which an event starts a batch without being asked to.
constexpr std::size_t max_queued_entries = 1000;
// Events kept while batches cannot be written; beyond it the oldest go.
constexpr std::size_t kDefaultDBLogQueueLimit = 100000;

// Queues one event (unless sEvent is empty) and starts a batch when more than
// max_queued_entries are queued or bFlushImmediately asks for it. A flushing
// call waits for a batch still being written; bBlockOnComplete also waits for
// the batch it started. A non-flushing call never waits. Any thread.
void DBLog(std::string sSessionAgency, std::string sSessionAccessCode, std::string sUserName, std::string sEvent,
           bool bFlushImmediately, bool bBlockOnComplete);
// Called by DBLog on first use; always true.
bool InitiateDBLog();
// Writes everything still queued and waits for it; at shut-down, after the
// threads that log have ended.
void CloseDBLog();
// The body of a batch writer thread.
void DBWrite_Thread(db_write_worker_thread_struct* args);

// Events waiting for a batch.
[[nodiscard]] std::size_t DBLogQueueLength();
// Replaces kDefaultDBLogQueueLimit (at least max_queued_entries + 1).
void SetDBLogQueueLimit(std::size_t limit);
