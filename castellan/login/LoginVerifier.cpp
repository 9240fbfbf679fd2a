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

// Each check already runs one thread per lane of the hash, and the checks of a
// storm share the memory bus: half the cores gave twice the log-ins per second
// of all of them in a storm at the production cost. Capped, because each
// thread also holds a database connection and 64 MiB of hashing memory.
unsigned DefaultLoginVerifierThreads() {
  return std::min(kMaxDefaultThreads, std::max(2u, std::thread::hardware_concurrency() / 2));
}

LoginVerifier::~LoginVerifier() {
  RequestStop();
  // Threads still running at exit are detached by their SupervisedThread;
  // this object is static and outlives the main loop.
}

bool LoginVerifier::Start(unsigned n, int* errorNumber) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _bStop = false;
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
    std::deque<Job>& queue = _jobsByAddress[job.sourceAddress];
    if (queue.empty()) _turns.push_back(job.sourceAddress);
    queue.push_back(std::move(job));
  }
  _cvJobs.notify_one();
}

LoginVerifier::Job LoginVerifier::TakeNextJob() {
  const uint32_t address = _turns.front();
  _turns.pop_front();
  auto it = _jobsByAddress.find(address);
  Job job = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) {
    _jobsByAddress.erase(it);
  } else {
    _turns.push_back(address);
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
    for (auto& [address, queue] : _jobsByAddress) {
      for (Job& job : queue) WipePassword(job.password);
    }
    _jobsByAddress.clear();
    _turns.clear();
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
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _cvJobs.wait(lock, [this] { return _bStop || !_turns.empty(); });
      if (_bStop) break;
      job = TakeNextJob();
    }
    Result result;
    result.serial = job.serial;
    if (job.client.expired()) {
      result.bSkipped = true;
    } else {
      if (!bConnected) {
        bConnected = ConnectVerifierDatabase(db);
        if (!bConnected) writeToLog(true, "Failed SQL connect in log-in verifier thread %u\n", number);
      }
      result.result = bConnected ? db.nAuthenticate(job.company, job.name, job.password) : -1;
    }
    WipePassword(job.password);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_bStop) break;
      _results.push_back(result);
    }
    WakeMainLoop();
  }
  db.mDisconnectFromSQL();
}
