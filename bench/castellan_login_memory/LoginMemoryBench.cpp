// Resident memory of the real server around a storm of log-ins whose
// accounts carry Argon2id hashes at the production cost (64 MiB a check):
// idle before it, right after it, and once the server has been quiet for its
// verifier threads' idle time (General/login_verifier_idle_release_seconds,
// the production 60 s unless LOGIN_MEMORY_IDLE_SECONDS says otherwise) plus
// a little. A second storm follows at once, while the blocks are kept, and
// a third after they were given back: their times show what the kept
// blocks save a storm.
//
// Counters, in MiB: idle, after the storm, after the quiet spell; the bound,
// the idle figure of the same run plus 32 MiB, and the ratio of the quiet
// figure's excess over idle to the bound's 32 MiB (at most 1 is within it).
//
// Environment: LOGIN_MEMORY_CLIENTS (default 16) log-ins at once,
// LOGIN_VERIFIER_THREADS (default: the server's own count).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchEnv.h"
#include "CastellanHarness.h"
#include "LoginPeer.h"
#include "NetMessageType.h"

namespace {

using castellan_test::LoginServer;
using castellan_test::Peer;
using castellan_bench::Clock;
using castellan_bench::EnvInt;
using castellan_bench::Seconds;

constexpr uint32_t kProdMemoryKiB = 65536, kProdPasses = 3, kProdLanes = 4;
constexpr double kBoundMiB = 32;
// Beyond the idle time: the threads' timed waits and the unmapping.
constexpr auto kQuietMargin = std::chrono::seconds(5);

// VmRSS of the process in MiB; -1 when it cannot be read.
double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

// Every client sends its log-in before any answer is read; the seconds until
// the last one is dealt with, or -1 when one was not.
double Storm(LoginServer& ls, int clients, const std::string& prefix) {
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::string> logIns;
  for (int i = 0; i < clients; ++i) {
    peers.push_back(std::make_unique<Peer>(ls.s.ep.address, ls.s.ep.plainPort, false,
                                           castellan_test::UniqueLoopbackAddress()));
    const int challenge = castellan_test::ChallengeOf(peers.back()->ReadMessage());
    if (challenge <= 0) return -1;
    unsigned char key[8];
    castellan_test::RandomKey(key);
    logIns.push_back(ls.LogInBytes("Storm", prefix + std::to_string(i + 1), "spw", DavAde::Function::lCAPTION, key,
                                   challenge));
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i) {
    if (!peers[static_cast<size_t>(i)]->Write(logIns[static_cast<size_t>(i)])) return -1;
  }
  // No relay serves these clients: a checked log-in is closed at once, and
  // that is the answer waited for.
  for (auto& peer : peers) {
    const castellan_test::ReadOutcome r = castellan_test::ReadBytes(peer->fd(), 1, 120);
    if (r.bytes.empty() && !r.bClosed) return -1;
  }
  return Seconds(Clock::now() - t0);
}

void BM_LoginMemory(benchmark::State& state) {
  const int nClients = EnvInt("LOGIN_MEMORY_CLIENTS", 16);
  const int nVerifiers = EnvInt("LOGIN_VERIFIER_THREADS", -1);
  const int idleSeconds = EnvInt("LOGIN_MEMORY_IDLE_SECONDS", 60);
  std::string extra = "[General]\nlogin_verifier_idle_release_seconds = " + std::to_string(idleSeconds) + "\n";
  if (nVerifiers >= 0) extra += "login_verifier_threads = " + std::to_string(nVerifiers) + "\n";
  for (auto _ : state) {
    LoginServer ls;
    std::string err;
    if (!ls.Start("bench_login_memory", &err, extra)) {
      state.SkipWithError(("server did not start: " + err).c_str());
      return;
    }
    const std::string costly = castellan_test::Argon2idHash("spw", kProdMemoryKiB, kProdPasses, kProdLanes);
    if (costly.empty() ||
        !ls.s.db.Exec("INSERT INTO login (company, username, usertype, password) SELECT 'Storm', p || g, "
                      "'captioner', '" + costly + "' FROM generate_series(1, " + std::to_string(nClients) +
                      ") g, (VALUES ('a'), ('b'), ('c')) AS x(p)")) {
      state.SkipWithError("accounts could not be made");
      return;
    }
    const pid_t pid = ls.s.process.pid();
    const double idle = ResidentMiB(pid);
    const double firstStorm = Storm(ls, nClients, "a");
    const double afterStorm = ResidentMiB(pid);
    const double keptStorm = Storm(ls, nClients, "b");
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds) + kQuietMargin);
    const double quiet = ResidentMiB(pid);
    const double freshStorm = Storm(ls, nClients, "c");
    if (idle < 0 || quiet < 0 || firstStorm < 0 || keptStorm < 0 || freshStorm < 0) {
      state.SkipWithError("a log-in went unanswered, or the server's memory could not be read");
      return;
    }
    state.counters["clients"] = nClients;
    state.counters["idle_MiB"] = idle;
    state.counters["after_storm_MiB"] = afterStorm;
    state.counters["after_quiet_MiB"] = quiet;
    state.counters["bound_MiB"] = idle + kBoundMiB;
    state.counters["ratio_to_bound"] = (quiet - idle) / kBoundMiB;
    state.counters["quiet_s"] = idleSeconds;
    state.counters["storm_first_s"] = firstStorm;
    state.counters["storm_kept_s"] = keptStorm;
    state.counters["storm_fresh_s"] = freshStorm;
  }
}

}  // namespace

BENCHMARK(BM_LoginMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
