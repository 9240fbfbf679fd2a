// The session work of accepted log-ins (LogInSession), off the main thread:
// a dozen database round trips a log-in, which on the main thread held every
// heartbeat and relay message behind them during a log-in storm. The main
// thread posts one job per accepted log-in; a few threads, each with a
// database connection of its own, do the work and hand the outcomes back
// through a queue that the main loop drains every pass (woken through
// WakeMainLoop). Jobs of one account are done one at a time in posting
// order, so that an account's log-ins replace each other's sessions as they
// would one after the other; other accounts' jobs go on meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LogInSession.h"
#include "SupervisedThread.h"

// Threads by default: one per core, at least 2 and at most 16.
[[nodiscard]] unsigned DefaultSessionWorkerThreads();

class SessionWorkers {
 public:
  struct Job {
    uint64_t serial = 0;
    SessionRequest request;
  };
  struct Result {
    uint64_t serial = 0;
    SessionOutcome outcome;
  };

  SessionWorkers() = default;
  SessionWorkers(const SessionWorkers&) = delete;
  SessionWorkers& operator=(const SessionWorkers&) = delete;
  ~SessionWorkers();

  // Starts n threads; each connects to the database with the process's
  // default connection settings at its first job. False (with the system's
  // error number in *errorNumber) when a thread cannot be created; those
  // started keep running until Stop.
  [[nodiscard]] bool Start(unsigned n, int* errorNumber = nullptr);
  [[nodiscard]] bool Running() const;

  // Main thread.
  void Post(Job job);
  // Every outcome that has arrived, in arrival order. Main thread.
  [[nodiscard]] std::deque<Result> TakeResults();

  // Asks every thread to end; jobs not yet taken are dropped undone.
  void RequestStop();
  // Joins every thread against the deadline; false when one did not end.
  [[nodiscard]] bool JoinUntil(SupervisedThread::Clock::time_point deadline);

 private:
  using Account = std::pair<std::string, std::string>;

  void ThreadBody(unsigned number);
  void RunJobs(unsigned number);
  // The first waiting job whose account no other thread is working on.
  [[nodiscard]] std::deque<Job>::iterator NextFreeJobLocked();

  mutable std::mutex _mutex;
  std::condition_variable _cvJobs;
  std::deque<Job> _jobs;
  std::set<Account> _busyAccounts;
  std::deque<Result> _results;
  bool _bStop = false;
  std::vector<std::unique_ptr<SupervisedThread>> _threads;
};

// The process's one pool, started by main.
extern SessionWorkers sessionWorkers;
