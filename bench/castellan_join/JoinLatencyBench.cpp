// Join latency on the real castellan: one relay, an encoder serving access
// code NEWS, and N members (captioners and monitors, alternately) logged in
// and attached to the relay, waiting in defaultchat. Then every member asks
// to join NEWS. A join is timed from the moment its request is written to
// castellan on the relay's link to the moment the access response addressed
// to that member arrives on the same link.
//
// BM_JoinBurst sends all N requests back to back, as fast as one writer can:
// later joins wait behind earlier ones, as in a crowd joining at once.
// BM_JoinOneByOne sends the next request only when the previous answer came:
// the cost of one join as the access code fills up (every join links the
// newcomer with every member for chat, so it grows with the membership).
//
// Counters (milliseconds): median, p99 and max join latency, the total time
// from the first request to the last answer, the median of the first and of
// the last tenth of the joins, and the routing updates castellan sent the
// relay during the joins. One iteration each.
//
// The bound, measured in the same run on the same database once the joins
// are done: PostgreSQL storing the link rows alone, in one statement, into a
// table shaped like the links table: the rows of the last join (2N) for one
// at a time, every join's rows (about N*N) for the burst. bound_ms, and
// p99 (one at a time) or total (burst) as a ratio to it.
//
// Environment: JOIN_MEMBERS (default 1000), JOIN_WORKERS (castellan's
// message_worker_threads, default 8); BENCH_CASTELLAN_LOG: a file that
// receives castellan's output at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AccessControlNetMessage.h"
#include "Fleet.h"
#include "NetMessageType.h"
#include "TestSupport.h"

namespace {

using castellan_bench::BenchServer;
using castellan_bench::Clock;
using castellan_bench::Fleet;
using castellan_bench::LightRelay;
using DavAde::NetMessageType;

constexpr const char* kCode = "NEWS";
constexpr int kLogInThreads = 8;
constexpr int kJoinLimitSeconds = 300;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Arrival times of access responses, by member id and access code.
class Answers {
 public:
  void Record(uint32_t id, const std::string& code, long rc, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(_mutex);
    // (The encoder is sent key refreshes as access responses too.)
    if (code != "defaultchat" && code != kCode) return;
    auto& slot = (code == "defaultchat" ? _defaultChat : _joined);
    if (slot.count(id) == 0) slot.emplace(id, Entry{at, rc});
    _changed.notify_all();
  }
  // Waits until `count` answers of that kind came; false on time-out.
  bool Wait(bool joined, size_t count, int seconds) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(seconds),
                             [&] { return (joined ? _joined : _defaultChat).size() >= count; });
  }
  bool WaitFor(uint32_t id, int seconds) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return _joined.count(id) > 0; });
  }
  bool Joined(uint32_t id, Clock::time_point* at, long* rc) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _joined.find(id);
    if (it == _joined.end()) return false;
    *at = it->second.at;
    *rc = it->second.rc;
    return true;
  }

 private:
  struct Entry {
    Clock::time_point at;
    long rc;
  };
  std::mutex _mutex;
  std::condition_variable _changed;
  std::unordered_map<uint32_t, Entry> _defaultChat;
  std::unordered_map<uint32_t, Entry> _joined;
};

// Everything up to the moment the members wait in defaultchat.
struct Setup {
  BenchServer server;
  Answers answers;
  std::unique_ptr<LightRelay> relay;
  Fleet encoder;
  Fleet members;

  bool Run(const std::string& dbName, int nMembers, unsigned workers, std::string* err) {
    castellan_bench::RaiseOpenFileLimit();
    if (!server.Start(dbName, workers, err)) return false;
    const std::string company = BenchServer::kCompany;
    if (!server.AddAccounts("relay", 1, "relay") || !server.AddAccounts("enc", 1, "encoder") ||
        !server.AddAccounts("cap", (nMembers + 1) / 2, "captioner") ||
        !server.AddAccounts("mon", nMembers / 2, "monitor") ||
        !server.Exec("INSERT INTO sessions (agency, accesscode, service, broadcaster, primaryencoder) VALUES ('" +
                     company + "', '" + kCode + "', 1, '" + company + "', 'enc1');"
                     "INSERT INTO sessions (agency, accesscode) VALUES ('" + company + "', 'defaultchat');"
                     "INSERT INTO relayweights VALUES ('" + company + "', 'relay1', 10);")) {
      *err = "accounts could not be stored";
      return false;
    }
    const auto& ep = server.server.ep;
    relay = std::make_unique<LightRelay>(server.key);
    relay->OnAccessResponse([this](uint32_t id, const std::string& code, long rc, Clock::time_point at) {
      answers.Record(id, code, rc, at);
    });
    if (!relay->Start(ep.address, ep.plainPort, company, "relay1", err)) return false;
    if (!server.WaitSql("SELECT tcpport FROM connrelays WHERE cid = " + std::to_string(relay->id()), "9750", 20)) {
      *err = "the relay's ports were not recorded";
      return false;
    }

    encoder.Create(company, "enc", 1, [](int) { return DavAde::Function::lENCODE; });
    encoder.StartHeartbeats();
    if (encoder.LogInAll(ep.address, ep.plainPort, *server.key, 1, err) != 1) return false;
    const uint32_t enc = encoder[0].id();
    if (!relay->Admit(enc, encoder[0].logIn, err)) return false;
    if (!server.WaitSql("SELECT relayid FROM connclients WHERE cid = " + std::to_string(enc),
                        std::to_string(relay->id()), 20)) {
      *err = "the encoder never attached";
      return false;
    }

    // Half captioners, half monitors: accounts cap1.., mon1...
    members.Create(company, "cap", (nMembers + 1) / 2, [](int) { return DavAde::Function::lCAPTION; });
    members.Create(company, "mon", nMembers / 2, [](int) { return DavAde::Function::lMONITOR; });
    members.StartHeartbeats();
    err->clear();
    if (members.LogInAll(ep.address, ep.plainPort, *server.key, kLogInThreads, err) != nMembers) return false;
    for (size_t i = 0; i < members.size(); ++i) {
      if (!relay->Admit(members[i].id(), members[i].logIn, err)) return false;
    }
    if (!answers.Wait(false, members.size(), 120)) {
      *err = "not every member got its defaultchat answer";
      return false;
    }
    return true;
  }
};

void Report(benchmark::State& state, const std::vector<double>& ms, double totalMs, uint64_t routes, int refused,
            int missing) {
  const size_t tenth = std::max<size_t>(1, ms.size() / 10);
  state.counters["median_ms"] = castellan_bench::Quantile(ms, 0.5);
  state.counters["p99_ms"] = castellan_bench::Quantile(ms, 0.99);
  state.counters["max_ms"] = castellan_bench::Quantile(ms, 1.0);
  state.counters["first10pct_median_ms"] =
      castellan_bench::Quantile(std::vector<double>(ms.begin(), ms.begin() + static_cast<long>(tenth)), 0.5);
  state.counters["last10pct_median_ms"] =
      castellan_bench::Quantile(std::vector<double>(ms.end() - static_cast<long>(tenth), ms.end()), 0.5);
  state.counters["total_ms"] = totalMs;
  state.counters["joins"] = static_cast<double>(ms.size());
  state.counters["routing_updates"] = static_cast<double>(routes);
  state.counters["refused"] = refused;
  state.counters["unanswered"] = missing;
}

// PostgreSQL inserting `rows` link rows in one statement, in milliseconds.
double BareLinkInsertMillis(const BenchServer& server, long rows) {
  if (!server.Exec("DROP TABLE IF EXISTS bench_bound_link;"
                   "CREATE TABLE bench_bound_link (LIKE currentlink INCLUDING INDEXES);")) {
    return 0;
  }
  const long side = std::max(1L, static_cast<long>(std::sqrt(static_cast<double>(rows))));
  const auto start = Clock::now();
  const bool ok = server.Exec("INSERT INTO bench_bound_link (clientto, clientfrom, msgclass) "
                              "SELECT n / " + std::to_string(side) + ", n % " + std::to_string(side) +
                              ", 128 FROM generate_series(0, " + std::to_string(rows - 1) + ") AS n");
  const double ms = Millis(Clock::now() - start);
  (void)server.Exec("DROP TABLE bench_bound_link");
  return ok ? ms : 0;
}

void BM_Join(benchmark::State& state, bool bBurst) {
  const int nMembers = castellan_bench::EnvInt("JOIN_MEMBERS", 1000);
  const unsigned workers = static_cast<unsigned>(castellan_bench::EnvInt("JOIN_WORKERS", 8));
  for (auto _ : state) {
    state.PauseTiming();
    auto setup = std::make_unique<Setup>();
    std::string err;
    if (!setup->Run(bBurst ? "bench_join_burst" : "bench_join_one_by_one", nMembers, workers, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    const uint64_t routesBefore = setup->relay->CountsByType()[NetMessageType::lROUTE_UPDATE];
    state.ResumeTiming();

    const size_t n = setup->members.size();
    std::vector<Clock::time_point> sent(n);
    const auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      auto& m = setup->members[i];
      DavAde::AccessControlNetMessage join(m.account.name, "", m.account.company, kCode);
      sent[i] = Clock::now();
      if (!setup->relay->SendAs(m.id(), join)) {
        state.SkipWithError("the relay link failed");
        return;
      }
      if (!bBurst) (void)setup->answers.WaitFor(m.id(), 60);
    }
    const bool bAll = setup->answers.Wait(true, n, kJoinLimitSeconds);

    state.PauseTiming();
    std::vector<double> ms;
    Clock::time_point last = start;
    int refused = 0;
    int missing = 0;
    for (size_t i = 0; i < n; ++i) {
      Clock::time_point at;
      long rc = 0;
      if (!setup->answers.Joined(setup->members[i].id(), &at, &rc)) {
        if (missing++ == 0) {
          std::fprintf(stderr, "no answer for %s (%u)\n", setup->members[i].account.name.c_str(),
                       setup->members[i].id());
        }
        continue;
      }
      if (rc != DavAde::ReturnCode::lOK) ++refused;
      ms.push_back(Millis(at - sent[i]));
      last = std::max(last, at);
    }
    // Routing updates that follow the last answer are still on their way.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t routes = setup->relay->CountsByType()[NetMessageType::lROUTE_UPDATE] - routesBefore;
    Report(state, ms, Millis(last - start), routes, refused, missing);
    const long nRows = bBurst ? static_cast<long>(n) * static_cast<long>(n + 1) : 2 * static_cast<long>(n) + 2;
    const double bound = BareLinkInsertMillis(setup->server, nRows);
    state.counters["bound_ms"] = bound;
    state.counters["ratio_to_bound"] =
        bound > 0 ? (bBurst ? Millis(last - start) : castellan_bench::Quantile(ms, 0.99)) / bound : 0;
    state.counters["cores"] = std::max(1u, std::thread::hardware_concurrency());
    state.counters["members_dropped"] = setup->members.Failed();
    if (const char* path = std::getenv("BENCH_CASTELLAN_LOG")) {
      voro_test::WriteFile(path, setup->server.server.process.Output());
    }
    if (!bAll) state.SkipWithError("not every join was answered in time");
    setup->members.Stop();
    setup->encoder.Stop();
    setup->relay->Stop();
    setup.reset();
    state.ResumeTiming();
  }
}

BENCHMARK_CAPTURE(BM_Join, Burst, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Join, OneByOne, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
