// A reconnect storm on the real castellan: after a restart every client of
// a broadcast comes back at once. C access codes (RECONNECT_CODES, default
// 2500) each have an encoder, two captioners and a monitor: 4*C clients
// with cheap password hashes. All of them connect and log in at once
// (RECONNECT_THREADS client threads, default 200, each taking the next
// client when its last one is in); each presents its ticket to the one
// relay as soon as it has it, and the captioners and monitors then ask the
// relay to join their access code again.
//
// Counters: rejoined_s, the time from the start until every encoder is
// attached and every captioner and monitor has its access answer (target:
// 10 s for 10,000 clients); logged_in_s, until the last log-in answer, and
// unanswered_at_logged_in, the joins not yet answered at that moment;
// log-ins per second; the bound, measured in the same run before castellan
// starts: bare libargon2 checks of the same cheap hash on every core, as the
// seconds those 4*C checks need (bound_s) and rejoined_s as a ratio to it.
// main_cpu_s and main_wait_s: the seconds castellan's main thread ran and
// was ready to run but waited for a core, over the storm (from the kernel's
// schedstat): on a shared machine the wait shows how much of the time the
// main loop had no core at all. One iteration.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AccessControlNetMessage.h"
#include "Fleet.h"
#include "HeartbeatNetMessage.h"
#include "NetMessageType.h"

namespace {

using castellan_bench::BenchServer;
using castellan_bench::Clock;
using castellan_bench::Fleet;
using castellan_bench::LightRelay;
using castellan_bench::Seconds;

constexpr int kLimitSeconds = 600;
constexpr auto kBoundTime = std::chrono::seconds(3);

// A thread's time on a core and time ready but waiting for one, in seconds.
struct ThreadTimes {
  double onCpu = 0;
  double waiting = 0;
};
ThreadTimes TimesOfThread(pid_t pid, pid_t tid) {
  ThreadTimes t;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  long long run = 0;
  long long wait = 0;
  if (in >> run >> wait) {
    t.onCpu = static_cast<double>(run) / 1e9;
    t.waiting = static_cast<double>(wait) / 1e9;
  }
  return t;
}

// Bare argon2id_verify of one encoded hash on every core, per second.
double BareVerifiesPerSecond(const std::string& encoded, const std::string& password) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> bStop{false};
  std::atomic<long> checks{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (unsigned t = 0; t < cores; ++t) {
    pool.emplace_back([&] {
      while (!bStop) {
        if (argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK) ++checks;
      }
    });
  }
  std::this_thread::sleep_for(kBoundTime);
  bStop = true;
  for (auto& t : pool) t.join();
  return static_cast<double>(checks.load()) / Seconds(Clock::now() - start);
}

// When each captioner and monitor had its access answer for its code.
class Rejoins {
 public:
  void Record(uint32_t id, const std::string& code, long rc, Clock::time_point at) {
    if (code.empty() || code == "defaultchat") return;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_at.emplace(id, at).second && rc != DavAde::ReturnCode::lOK) ++_refused;
    _changed.notify_all();
  }
  bool Wait(size_t count, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_until(lock, deadline, [&] { return _at.size() >= count; });
  }
  // Answers that had arrived by `at`.
  size_t CountBy(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(_mutex);
    size_t n = 0;
    for (const auto& [id, when] : _at) n += when <= at ? 1 : 0;
    return n;
  }
  Clock::time_point Last() {
    std::lock_guard<std::mutex> lock(_mutex);
    Clock::time_point last{};
    for (const auto& [id, at] : _at) last = std::max(last, at);
    return last;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _at.size();
  }
  int refused() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _refused;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::unordered_map<uint32_t, Clock::time_point> _at;
  int _refused = 0;
};

std::string CodeOf(int i) { return "C" + std::to_string(i); }

void BM_ReconnectStorm(benchmark::State& state) {
  const int nCodes = castellan_bench::EnvInt("RECONNECT_CODES", 2500);
  const int nThreads = castellan_bench::EnvInt("RECONNECT_THREADS", 200);
  const long fdLimit = castellan_bench::RaiseOpenFileLimit();
  if (fdLimit < 4L * nCodes + 200) {
    state.SkipWithError(("open-file limit " + std::to_string(fdLimit) + " is too low; lower RECONNECT_CODES").c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string probeHash = castellan_test::Argon2idHash(BenchServer::kPassword, 256, 1, 1);
    const double boundRate = BareVerifiesPerSecond(probeHash, BenchServer::kPassword);
    BenchServer server;
    std::string err;
    if (!server.Start("bench_reconnect_storm", 8, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    const std::string company = BenchServer::kCompany;
    const std::string n = std::to_string(nCodes);
    if (!server.AddAccounts("relay", 1, "relay") || !server.AddAccounts("enc", nCodes, "encoder") ||
        !server.AddAccounts("capa", nCodes, "captioner") || !server.AddAccounts("capb", nCodes, "captioner") ||
        !server.AddAccounts("mon", nCodes, "monitor") ||
        !server.Exec("INSERT INTO sessions (agency, accesscode, service, broadcaster, primaryencoder) SELECT '" +
                     company + "', 'C' || g, 1, '" + company + "', 'enc' || g FROM generate_series(1, " + n +
                     ") AS g;"
                     "INSERT INTO sessions (agency, accesscode) VALUES ('" + company + "', 'defaultchat');"
                     "INSERT INTO relayweights VALUES ('" + company + "', 'relay1', 10);")) {
      state.SkipWithError("accounts could not be stored");
      return;
    }
    const auto& ep = server.server.ep;
    Rejoins rejoins;
    LightRelay relay(server.key);
    relay.OnAccessResponse([&](uint32_t id, const std::string& code, long rc, Clock::time_point at) {
      rejoins.Record(id, code, rc, at);
    });
    if (!relay.Start(ep.address, ep.plainPort, company, "relay1", &err) ||
        !server.WaitSql("SELECT tcpport FROM connrelays WHERE cid = " + std::to_string(relay.id()), "9750", 20)) {
      state.SkipWithError(("relay: " + err).c_str());
      return;
    }
    Fleet fleet;
    fleet.Create(company, "enc", nCodes, [](int) { return DavAde::Function::lENCODE; });
    fleet.Create(company, "capa", nCodes, [](int) { return DavAde::Function::lCAPTION; });
    fleet.Create(company, "capb", nCodes, [](int) { return DavAde::Function::lCAPTION; });
    fleet.Create(company, "mon", nCodes, [](int) { return DavAde::Function::lMONITOR; });
    fleet.StartHeartbeats();
    state.ResumeTiming();

    const pid_t serverPid = server.server.process.pid();
    const ThreadTimes mainBefore = TimesOfThread(serverPid, serverPid);
    const auto start = Clock::now();
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::mutex relayMutex;  // one writer at a time on the relay's link
    std::mutex errMutex;
    std::atomic<int64_t> lastLogIn{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < nThreads; ++t) {
      pool.emplace_back([&] {
        for (size_t i = next++; i < fleet.size(); i = next++) {
          auto& m = fleet[i];
          std::string why;
          if (!m.link.Connect(ep.address, ep.plainPort)) {
            why = m.account.name + ": cannot connect";
          } else {
            m.logIn = voro_standins::LogIn(m.link, *server.key, m.account, m.function, m.desKey, kLimitSeconds);
            if (!m.logIn.ok()) why = m.account.name + ": log-in failed " + m.logIn.error;
          }
          if (why.empty()) {
            const int64_t at = (Clock::now() - start).count();
            for (int64_t seen = lastLogIn.load(); at > seen && !lastLogIn.compare_exchange_weak(seen, at);) {
            }
            DavAde::HeartbeatNetMessage hb;
            hb.ChangeSenderID(m.id());
            m.heartbeat.clear();
            hb.GetSendBuffer(true, m.heartbeat);
            m.bReady = true;
            std::lock_guard<std::mutex> lock(relayMutex);
            if (!relay.Admit(m.id(), m.logIn, &why)) {
              why = m.account.name + ": " + why;
            } else if (m.function != DavAde::Function::lENCODE) {
              // Accounts capa<k>, capb<k> and mon<k> belong to code C<k>.
              const size_t k = i % static_cast<size_t>(nCodes) + 1;
              DavAde::AccessControlNetMessage join(m.account.name, "", company, CodeOf(static_cast<int>(k)));
              if (!relay.SendAs(m.id(), join)) why = "the relay link failed";
            }
          }
          if (!why.empty()) {
            m.bFailed = true;
            ++failed;
            std::lock_guard<std::mutex> lock(errMutex);
            if (err.empty()) err = why;
          }
        }
      });
    }
    for (auto& t : pool) t.join();
    const size_t joiners = 3 * static_cast<size_t>(nCodes) - static_cast<size_t>(failed.load());
    const bool bJoined = rejoins.Wait(joiners, start + std::chrono::seconds(kLimitSeconds));
    const std::string attachedSql = "SELECT count(*) FROM connclients WHERE relayid = " + std::to_string(relay.id());
    const bool bAttached = server.WaitSql(attachedSql, std::to_string(fleet.size() - failed.load()), kLimitSeconds);
    // Attachment is seen by polling: the last answer is the sharper end
    // when it comes later.
    const auto end = std::max(rejoins.Last(), Clock::now() - std::chrono::milliseconds(100));
    state.PauseTiming();
    const ThreadTimes mainAfter = TimesOfThread(serverPid, serverPid);

    const double rejoined = Seconds(end - start);
    const double loggedIn = Seconds(Clock::duration(lastLogIn.load()));
    const double bound = boundRate > 0 ? static_cast<double>(fleet.size()) / boundRate : 0;
    state.counters["clients"] = static_cast<double>(fleet.size());
    state.counters["codes"] = nCodes;
    state.counters["rejoined_s"] = rejoined;
    state.counters["logged_in_s"] = loggedIn;
    state.counters["logins_per_s"] = loggedIn > 0 ? (static_cast<double>(fleet.size()) - failed.load()) / loggedIn : 0;
    state.counters["bound_s"] = bound;
    state.counters["ratio_to_bound"] = bound > 0 ? rejoined / bound : 0;
    state.counters["failed"] = failed.load();
    state.counters["refused"] = rejoins.refused();
    state.counters["answered"] = static_cast<double>(rejoins.count());
    // Joins still waiting for their answer when the last log-in was in:
    // what the message workers had left to do once the log-ins were over.
    state.counters["unanswered_at_logged_in"] =
        static_cast<double>(joiners - std::min(joiners, rejoins.CountBy(start + Clock::duration(lastLogIn.load()))));
    state.counters["cores"] = std::max(1u, std::thread::hardware_concurrency());
    state.counters["main_cpu_s"] = mainAfter.onCpu - mainBefore.onCpu;
    state.counters["main_wait_s"] = mainAfter.waiting - mainBefore.waiting;
    state.counters["loop_gap_warnings"] = server.CountInOutput("WARNING: gap of more than");
    // A worker that takes a client's entry while another worker still has
    // that client's earlier one waits for its turn.
    state.counters["worker_turn_waits"] = server.CountInOutput("Have to wait for condvar");
    if (!err.empty()) std::fprintf(stderr, "first failure: %s\n", err.c_str());
    if (!bJoined || !bAttached) state.SkipWithError("not every client rejoined in time");
    fleet.Stop();
    relay.Stop();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_ReconnectStorm)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
