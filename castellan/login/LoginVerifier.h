// Password checks of log-ins, off the main thread. A check costs one
// database query and, for Argon2id hashes, a deliberately slow computation
// (about 0.4 s with the production parameters), so a storm of log-ins on the
// main thread would stall every established connection. The main thread
// posts one job per log-in and goes on; a small pool of threads, each with a
// database connection of its own, runs the checks and hands the results back
// through a queue that the main loop drains every pass (woken through
// WakeMainLoop).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SupervisedThread.h"

namespace DavAde {
class Client;
}

// Threads when the configuration asks for the automatic count, for a machine
// of that many cores (none: this machine's).
[[nodiscard]] unsigned DefaultLoginVerifierThreads(unsigned cores);
[[nodiscard]] unsigned DefaultLoginVerifierThreads();

// Threads one check's hash may use when that many checks run or wait at once
// on a machine of that many cores: all of a lone check's lanes at once, so a
// quiet server answers fast, and one thread per check in a storm, which checks
// the most per second. The hash is the same either way.
[[nodiscard]] uint32_t LaneThreadsForCheck(std::size_t checksAtOnce, unsigned cores);

class LoginVerifier {
 public:
  struct Job {
    uint64_t serial = 0;
    // Only to skip a check whose connection has already gone; the pool never
    // takes ownership of a client.
    std::weak_ptr<DavAde::Client> client;
    std::string company;
    std::string name;
    std::string password;
    // Waiting checks are taken by turns of source address, so that one
    // address with many log-ins does not queue ahead of everyone else.
    uint32_t sourceAddress = 0;
    // A log-in that names itself a relay's goes ahead of the clients' (by
    // the same turns among relays): after a relay restarts, its clients'
    // log-ins fill the queue, and each of them waits for the relay.
    bool bRelay = false;
  };
  struct Result {
    uint64_t serial = 0;
    int result = 0;         // what VoroDBConn::nAuthenticate returned
    bool bSkipped = false;  // the connection was gone, nothing was checked
    uint32_t laneThreads = 0;  // threads the check's hash could use
    std::string usertype;      // the account's type, as the check read it
  };

  LoginVerifier() = default;
  LoginVerifier(const LoginVerifier&) = delete;
  LoginVerifier& operator=(const LoginVerifier&) = delete;
  ~LoginVerifier();

  // Starts n threads; each connects to the database with the process's
  // default connection settings. False (with the system's error number in
  // *errorNumber) when a thread cannot be created; those started keep running
  // until Stop. cores: what the threads of each hash are chosen for (0:
  // this machine's).
  [[nodiscard]] bool Start(unsigned n, int* errorNumber = nullptr, unsigned cores = 0);
  [[nodiscard]] bool Running() const;

  // Main thread. The password is wiped from the job's copy once checked.
  // Jobs of one address are checked in posting order; among addresses with
  // waiting jobs, each gets the next free thread in turn. Relays' jobs first.
  void Post(Job job);
  // Every result that has arrived, in arrival order. Main thread.
  [[nodiscard]] std::deque<Result> TakeResults();

  // Asks every thread to end; jobs not yet taken are dropped unchecked.
  void RequestStop();
  // Joins every thread against the deadline; false when one did not end.
  [[nodiscard]] bool JoinUntil(SupervisedThread::Clock::time_point deadline);

 private:
  void ThreadBody(unsigned number);
  void RunJobs(unsigned number);
  // The next job by turns of address; with _mutex held and a job waiting.
  Job TakeNextJob();

  struct Queue {
    std::map<uint32_t, std::deque<Job>> jobsByAddress;
    std::deque<uint32_t> turns;  // addresses with waiting jobs, next first
  };

  mutable std::mutex _mutex;
  std::condition_variable _cvJobs;
  Queue _relayJobs;
  Queue _clientJobs;
  std::size_t _nWaiting = 0;    // jobs in both queues
  std::size_t _nChecking = 0;   // jobs taken and not yet done
  std::size_t _nPool = 0;       // threads started
  unsigned _nCores = 1;
  std::deque<Result> _results;
  bool _bStop = false;
  std::vector<std::unique_ptr<SupervisedThread>> _threads;
};

// The process's one pool, started by main.
extern LoginVerifier loginVerifier;
