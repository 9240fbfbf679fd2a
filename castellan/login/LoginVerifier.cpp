#include "LoginVerifier.h"

#include <openssl/crypto.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <thread>

#include "Argon2Block.h"
#include "CastellanSettings.h"
#include "DBConnImpl.h"
#include "EpollSet.h"
#include "RedundancySpool.h"
#include "ServerLog.h"
#include "SignalThread.h"
#include "VoroDBConn.h"

LoginVerifier loginVerifier;

namespace {

constexpr int kVerifierNice = 10;
constexpr unsigned kMaxDefaultThreads = 8;

void WipePassword(std::string& password) {
  password.resize(password.capacity());
  if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
  password.clear();
}

bool ConnectVerifierDatabase(VoroDBConn& db) {
  return db.mConnect(sPostgresHost, sPostgresDatabaseName, sPostgresUser, sPostgresPassword);
}

}  // namespace

// One thread per core: in a storm each check then runs on one thread (see
// LaneThreadsForCheck), which kept every core busy and checked the most per
// second; fewer threads left cores idle, more only added memory. The threads
// run below the main loop's priority, so they do not hold up its answers.
// Capped, because each thread also holds a database connection and 64 MiB of
// hashing memory.
unsigned DefaultLoginVerifierThreads(unsigned cores) {
  return std::min(kMaxDefaultThreads, std::max(2u, cores));
}

unsigned DefaultLoginVerifierThreads() { return DefaultLoginVerifierThreads(std::thread::hardware_concurrency()); }

uint32_t LaneThreadsForCheck(std::size_t checksAtOnce, unsigned cores) {
  const std::size_t share = cores / std::max<std::size_t>(1, checksAtOnce);
  return static_cast<uint32_t>(std::max<std::size_t>(1, share));
}

LoginVerifier::~LoginVerifier() {
  RequestStop();
  // Threads still running at exit are detached by their SupervisedThread;
  // this object is static and outlives the main loop.
}

bool LoginVerifier::Start(unsigned n, int* errorNumber, unsigned cores) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _bStop = false;
    _nCores = std::max(1u, cores != 0 ? cores : std::thread::hardware_concurrency());
    _nPool = _threads.size() + n;
  }
  for (unsigned i = 0; i < n; ++i) {
    auto thread = std::make_unique<SupervisedThread>();
    if (!thread->Start("login_verifier_thread", [this, i] { ThreadBody(i); }, errorNumber)) return false;
    _threads.push_back(std::move(thread));
  }
  return true;
}

bool LoginVerifier::Running() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return !_bStop && !_threads.empty();
}

void LoginVerifier::Post(Job job) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    Queue& q = job.bRelay ? _relayJobs : _clientJobs;
    std::deque<Job>& queue = q.jobsByAddress[job.sourceAddress];
    if (queue.empty()) q.turns.push_back(job.sourceAddress);
    queue.push_back(std::move(job));
    ++_nWaiting;
  }
  _cvJobs.notify_one();
}

LoginVerifier::Job LoginVerifier::TakeNextJob() {
  Queue& q = _relayJobs.turns.empty() ? _clientJobs : _relayJobs;
  const uint32_t address = q.turns.front();
  q.turns.pop_front();
  auto it = q.jobsByAddress.find(address);
  Job job = std::move(it->second.front());
  it->second.pop_front();
  --_nWaiting;
  if (it->second.empty()) {
    q.jobsByAddress.erase(it);
  } else {
    q.turns.push_back(address);
  }
  return job;
}

std::deque<LoginVerifier::Result> LoginVerifier::TakeResults() {
  std::deque<Result> out;
  std::lock_guard<std::mutex> lock(_mutex);
  out.swap(_results);
  return out;
}

void LoginVerifier::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _bStop = true;
    for (Queue* q : {&_relayJobs, &_clientJobs}) {
      for (auto& [address, queue] : q->jobsByAddress) {
        for (Job& job : queue) WipePassword(job.password);
      }
      q->jobsByAddress.clear();
      q->turns.clear();
    }
    _nWaiting = 0;
  }
  _cvJobs.notify_all();
}

bool LoginVerifier::JoinUntil(SupervisedThread::Clock::time_point deadline) {
  bool bAllJoined = true;
  for (auto& thread : _threads) {
    if (thread->Running() && !thread->JoinUntil(deadline)) bAllJoined = false;
  }
  if (bAllJoined) _threads.clear();
  return bAllJoined;
}

void LoginVerifier::ThreadBody(unsigned number) {
  try {
    RunJobs(number);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FATAL: Exception in login_verifier_thread %u: %s\n", number, e.what());
    std::fflush(stderr);
    exitRequested = 1;
  }
}

void LoginVerifier::RunJobs(unsigned number) {
  // Below the main loop and the database: a storm of checks must take the
  // cores' spare time, not the loop's. Threads the hashing library starts
  // inherit this.
  errno = 0;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kVerifierNice) != 0 && errno != 0) {
    writeToLog(true, "WARNING: could not lower the priority of log-in verifier thread %u\n", number);
  }
  FileSystemOpsImpl ops;
  VoroDBConn db(DBConnImpl::Create(), &ops);
  // Kept from check to check: a fresh 64 MiB per check costs more in page
  // faults than in hashing once several checks run at once.
  Argon2Block argon2Block;
  db.UseArgon2Block(&argon2Block);
  // Connected at the first job, so that a thread idle since start-up ends at
  // once on shut-down. Without a connection a check reads as a database
  // error, which the log-in answers like one; the next job tries again.
  bool bConnected = false;
  for (;;) {
    Job job;
    Result result;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _cvJobs.wait(lock, [this] { return _bStop || _nWaiting != 0; });
      if (_bStop) break;
      job = TakeNextJob();
      ++_nChecking;
      // Waiting jobs beyond the pool's threads cannot run at the same time.
      result.laneThreads = LaneThreadsForCheck(std::min(_nChecking + _nWaiting, _nPool), _nCores);
    }
    result.serial = job.serial;
    if (job.client.expired()) {
      result.bSkipped = true;
    } else {
      argon2Block.SetThreads(result.laneThreads);
      if (!bConnected) {
        bConnected = ConnectVerifierDatabase(db);
        if (!bConnected) writeToLog(true, "Failed SQL connect in log-in verifier thread %u\n", number);
      }
      result.usertype.clear();
      result.result = bConnected ? db.nAuthenticate(job.company, job.name, job.password, &result.usertype) : -1;
    }
    WipePassword(job.password);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      --_nChecking;
      if (_bStop) break;
      _results.push_back(result);
    }
    WakeMainLoop();
  }
  db.mDisconnectFromSQL();
}
