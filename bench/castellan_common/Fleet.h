// Many connections to one real castellan, for benchmarks.
//
// BenchServer: castellan on a throwaway database, its public key, and bulk
// accounts that all carry one cheap Argon2id hash (the verifier takes the
// cost from the hash), so that set-up is not dominated by password checks.
//
// LightRelay: a relay log-in that reads everything castellan sends and keeps
// nothing but counts, with a callback for each access response on arrival;
// it confirms clients that present a ticket made for them and passes their
// requests on. It switches nothing: what it does not measure it drops, so
// its own cost stays out of the figures.
//
// Fleet: client log-ins over their own TCP links, made by a few threads,
// with one more thread that sends every client's heartbeat on schedule
// (every 4 s, as client links do), spread evenly over the period.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchEnv.h"
#include "CastellanHarness.h"
#include "StandInLink.h"

namespace castellan_bench {

// Client links send a heartbeat this often.
constexpr std::chrono::seconds kClientHeartbeat{4};

// The soft descriptor limit raised to the hard one; the new soft limit.
// Castellan, started afterwards, inherits it.
long RaiseOpenFileLimit();

struct ProcessSample {
  double cpuSeconds = 0;  // user + system time so far
  long rssKiB = 0;        // VmRSS
  long hwmKiB = 0;        // VmHWM
  long threads = 0;
  bool ok = false;
};
ProcessSample SampleProcess(pid_t pid);


class BenchServer {
 public:
  // Starts castellan (active at once, Argon2id on, `workers` message-answer
  // workers) and reads its public key.
  bool Start(const std::string& dbName, unsigned workers, std::string* err);
  // Accounts <prefix>1 .. <prefix>count of the type, all with password
  // kPassword, in one statement.
  bool AddAccounts(const std::string& prefix, int count, const std::string& type);
  bool Exec(const std::string& sql) const { return server.db.Exec(sql); }
  std::string Sql(const std::string& sql) const { return server.db.Scalar(sql); }
  bool WaitSql(const std::string& sql, const std::string& want, int seconds) const;
  // Occurrences of a text in castellan's output so far.
  int CountInOutput(const std::string& needle) const;

  static constexpr const char* kCompany = "Newsroom";
  static constexpr const char* kPassword = "bench-pw";

  castellan_test::RunningServer server;
  std::shared_ptr<voro_standins::PublicKey> key;

 private:
  std::string _hash;
};

class LightRelay {
 public:
  // dest id, access code, return code, arrival time.
  using AccessObserver = std::function<void(uint32_t, const std::string&, long, Clock::time_point)>;

  explicit LightRelay(std::shared_ptr<voro_standins::PublicKey> key) : _key(std::move(key)) {}
  ~LightRelay();
  LightRelay(const LightRelay&) = delete;
  LightRelay& operator=(const LightRelay&) = delete;

  // Set before Start.
  void OnAccessResponse(AccessObserver observer) { _observer = std::move(observer); }
  bool Start(const std::string& address, uint16_t port, const std::string& company, const std::string& name,
             std::string* err);
  void Stop();
  uint32_t id() const { return _id; }
  bool open() const { return _link.open(); }

  // The client presents the ticket of its connect order; when it names this
  // relay and that client, castellan is told the client has connected.
  bool Admit(uint32_t clientId, const voro_standins::LogInOutcome& logIn, std::string* err);
  // A request from an attached client, passed on with its id as sender.
  bool SendAs(uint32_t clientId, DavAde::NetMessage& msg);

  uint64_t received() const { return _nReceived; }
  std::map<uint8_t, uint64_t> CountsByType() const;

 private:
  void Run();

  std::shared_ptr<voro_standins::PublicKey> _key;
  unsigned char _desKey[8];
  uint32_t _id = 0;
  voro_standins::FramedLink _link;
  AccessObserver _observer;
  std::thread _thread;
  std::atomic<bool> _bStop{false};
  std::atomic<uint64_t> _nReceived{0};
  mutable std::mutex _mutex;
  std::map<uint8_t, uint64_t> _counts;
};

struct Member {
  voro_standins::Account account;
  long function = 0;
  unsigned char desKey[8];
  voro_standins::FramedLink link;
  voro_standins::LogInOutcome logIn;
  std::string heartbeat;  // the framed heartbeat, made once
  std::atomic<bool> bReady{false};
  std::atomic<bool> bFailed{false};  // log-in failed, or a send failed later
  uint32_t id() const { return logIn.id; }
};

class Fleet {
 public:
  Fleet() = default;
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Members <prefix>1 .. <prefix>count; function of member i: functionOf(i).
  void Create(const std::string& company, const std::string& prefix, int count, std::function<long(int)> functionOf);
  // Starts the heartbeat thread; members beat once they are logged in.
  void StartHeartbeats();
  // Logs every member in, `threads` at a time; the number logged in. The
  // first failure's reason goes to *err.
  int LogInAll(const std::string& address, uint16_t port, const voro_standins::PublicKey& key, int threads,
               std::string* err);
  void Stop();

  size_t size() const { return _members.size(); }
  Member& operator[](size_t i) { return *_members[i]; }
  // Members whose log-in failed or whose heartbeat could not be sent.
  int Failed() const;
  // Members whose link castellan has closed, found by reading every link
  // (what castellan sent on a link is read and dropped).
  int ClosedByServer(int threads);
  uint64_t heartbeatsSent() const { return _nBeats; }

 private:
  void Beat();

  std::vector<std::unique_ptr<Member>> _members;
  std::thread _beater;
  std::atomic<bool> _bStop{false};
  std::atomic<uint64_t> _nBeats{0};
};

// Sorted copy's value at fraction q (0..1), nearest rank.
double Quantile(std::vector<double> v, double q);

}  // namespace castellan_bench
