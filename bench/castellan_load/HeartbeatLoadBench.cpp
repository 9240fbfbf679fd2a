// Idle load on the real castellan: N clients (captioners) logged in over
// their own TCP links and attached to one relay (waiting in defaultchat),
// each sending a heartbeat every 4 s on its link as client links do, held
// for a measured window. Castellan drops a client after 25 s of
// silence, so every client must be served throughout.
//
// Counters: castellan's CPU over the window (user + system time from
// /proc/<pid>/stat, as a fraction of one core: 0.05 is 5 % of a core), its
// resident memory at the end of the window (VmRSS) and at its peak (VmHWM)
// in MiB, the same per client in KiB above the server's resident memory
// before the log-ins, its threads, the log-ins per second of the set-up,
// the set-up time (log-ins and attachments), the heartbeats sent in the
// window, whether the relay's link was lost, and the clients dropped (closed by
// castellan, failed sends, or time-out lines in its log; should be 0).
// One iteration.
//
// Environment: LOAD_CLIENTS (default 5000), LOAD_WINDOW_SECS (default 30),
// LOAD_ATTACH (default 1; 0 leaves the clients unattached after log-in),
// BENCH_CASTELLAN_LOG: a file that receives castellan's output at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "Fleet.h"
#include "TestSupport.h"

namespace {

using castellan_bench::BenchServer;
using castellan_bench::Clock;
using castellan_bench::Fleet;
using castellan_bench::LightRelay;

constexpr int kLogInThreads = 16;
constexpr unsigned kWorkers = 4;
constexpr auto kSettle = std::chrono::seconds(5);

void DumpLog(const BenchServer& server) {
  if (const char* path = std::getenv("BENCH_CASTELLAN_LOG")) voro_test::WriteFile(path, server.server.process.Output());
}

void BM_HeartbeatLoad(benchmark::State& state) {
  const int nClients = castellan_bench::EnvInt("LOAD_CLIENTS", 5000);
  const int windowSecs = castellan_bench::EnvInt("LOAD_WINDOW_SECS", 30);
  const bool bAttach = castellan_bench::EnvInt("LOAD_ATTACH", 1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    const long limit = castellan_bench::RaiseOpenFileLimit();
    if (limit < nClients + 256) {
      state.SkipWithError(("open-file limit " + std::to_string(limit) + " is too low").c_str());
      return;
    }
    auto server = std::make_unique<BenchServer>();
    std::string err;
    const std::string company = BenchServer::kCompany;
    if (!server->Start("bench_heartbeat_load", kWorkers, &err) || !server->AddAccounts("cap", nClients, "captioner") ||
        !server->AddAccounts("relay", 1, "relay") ||
        !server->Exec("INSERT INTO sessions (agency, accesscode) VALUES ('" + company + "', 'defaultchat');"
                      "INSERT INTO relayweights VALUES ('" + company + "', 'relay1', 10);")) {
      state.SkipWithError(err.empty() ? "accounts could not be stored" : err.c_str());
      return;
    }
    // Log-ins are refused while no relay can take the client.
    std::atomic<int> defaultChat{0};
    LightRelay relay(server->key);
    relay.OnAccessResponse([&defaultChat](uint32_t, const std::string& code, long, Clock::time_point) {
      if (code == "defaultchat") ++defaultChat;
    });
    if (!relay.Start(server->server.ep.address, server->server.ep.plainPort, company, "relay1", &err) ||
        !server->WaitSql("SELECT tcpport FROM connrelays WHERE cid = " + std::to_string(relay.id()), "9750", 20)) {
      state.SkipWithError(err.empty() ? "the relay's ports were not recorded" : err.c_str());
      return;
    }
    const pid_t pid = server->server.process.pid();
    const auto before = castellan_bench::SampleProcess(pid);

    Fleet fleet;
    fleet.Create(BenchServer::kCompany, "cap", nClients, [](int) { return DavAde::Function::lCAPTION; });
    fleet.StartHeartbeats();
    const auto logInStart = Clock::now();
    const int loggedIn =
        fleet.LogInAll(server->server.ep.address, server->server.ep.plainPort, *server->key, kLogInThreads, &err);
    const double logInSecs = std::chrono::duration<double>(Clock::now() - logInStart).count();
    if (loggedIn != nClients) {
      DumpLog(*server);
      state.SkipWithError(("only " + std::to_string(loggedIn) + " log-ins: " + err).c_str());
      return;
    }
    if (bAttach) {
      for (size_t i = 0; i < fleet.size(); ++i) {
        if (!relay.Admit(fleet[i].id(), fleet[i].logIn, &err)) {
          state.SkipWithError(err.c_str());
          return;
        }
      }
      const auto deadline = Clock::now() + std::chrono::seconds(180);
      while (defaultChat < nClients && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (defaultChat < nClients) {
        DumpLog(*server);
        state.SkipWithError("not every client was attached to the relay in time");
        return;
      }
    }
    const double setupSecs = std::chrono::duration<double>(Clock::now() - logInStart).count();
    std::this_thread::sleep_for(kSettle);
    state.ResumeTiming();

    const uint64_t beatsBefore = fleet.heartbeatsSent();
    const auto t0 = Clock::now();
    const auto s0 = castellan_bench::SampleProcess(pid);
    std::this_thread::sleep_for(std::chrono::seconds(windowSecs));
    const auto s1 = castellan_bench::SampleProcess(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t beats = fleet.heartbeatsSent() - beatsBefore;

    state.PauseTiming();
    const int timedOut = server->CountInOutput("timed out from CS");
    const int failed = fleet.Failed();
    const int closed = fleet.ClosedByServer(kLogInThreads);
    if (!s0.ok || !s1.ok) {
      state.SkipWithError("castellan's /proc entries could not be read");
      return;
    }
    state.counters["cpu_core_fraction"] = (s1.cpuSeconds - s0.cpuSeconds) / wall;
    state.counters["rss_MiB"] = static_cast<double>(s1.rssKiB) / 1024.0;
    state.counters["hwm_MiB"] = static_cast<double>(s1.hwmKiB) / 1024.0;
    state.counters["rss_per_client_KiB"] = static_cast<double>(s1.rssKiB - before.rssKiB) / nClients;
    state.counters["threads"] = static_cast<double>(s1.threads);
    state.counters["clients"] = nClients;
    state.counters["logins_per_s"] = nClients / logInSecs;
    state.counters["heartbeats_in_window"] = static_cast<double>(beats);
    state.counters["setup_s"] = setupSecs;
    state.counters["relay_lost"] = relay.open() ? 0 : 1;
    state.counters["dropped"] = std::max({timedOut, failed, closed});
    DumpLog(*server);
    fleet.Stop();
    relay.Stop();
    server.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_HeartbeatLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
