// Another session of the database holds the session table locked for 25 s
// (LOCK_STALL_SECONDS) while a relay sends a heartbeat every 100 ms and
// waits for each answer, and a client logs in every 2 s, on the real server
// with its production settings.
//
// Counters: the longest wait of a heartbeat for its answer before the lock
// and during it; the bound, 1.5 s, and the ratio of the wait during the lock
// to it (at most 1 is within it); the longest wait of a log-in during the
// lock for its answer or the end of its connection, how many were answered
// and how many closed unanswered.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "BenchEnv.h"
#include "CastellanHarness.h"
#include "HeartbeatNetMessage.h"
#include "LoginPeer.h"
#include "NetMessageType.h"

namespace {

using castellan_test::Account;
using castellan_test::LoginServer;
using castellan_test::Peer;
using castellan_bench::Clock;
using castellan_bench::EnvInt;
using castellan_bench::Seconds;
using DavAde::NetMessageType;

constexpr auto kBeatPeriod = std::chrono::milliseconds(100);
constexpr auto kLogInPeriod = std::chrono::seconds(2);
constexpr auto kBefore = std::chrono::seconds(3);
constexpr double kBoundSeconds = 1.5;

// Sends heartbeats, at least one, until the deadline; the longest wait for
// an answer, or -1 when one did not come within 10 s.
double LongestHeartbeatWait(Peer& relay, uint32_t relayId, Clock::time_point until) {
  double longest = 0;
  auto next = Clock::now();
  do {
    DavAde::nSenderID = relayId;
    DavAde::HeartbeatNetMessage beat;
    DavAde::nSenderID = 0;
    const auto sent = Clock::now();
    if (!relay.Send(beat)) return -1;
    bool bAnswered = false;
    while (auto msg = relay.ReadMessage(10)) {
      if (castellan_test::TypeOf(*msg) == NetMessageType::lHEARTBEAT) {
        bAnswered = true;
        break;
      }
    }
    if (!bAnswered) return -1;
    longest = std::max(longest, Seconds(Clock::now() - sent));
    next += kBeatPeriod;
    std::this_thread::sleep_until(next);
  } while (Clock::now() < until);
  return longest;
}

void BM_LockStall(benchmark::State& state) {
  const int lockSeconds = EnvInt("LOCK_STALL_SECONDS", 25);
  for (auto _ : state) {
    LoginServer ls;
    std::string err;
    if (!ls.Start("bench_lock_stall", &err)) {
      state.SkipWithError(("server did not start: " + err).c_str());
      return;
    }
    const Account relayAccount{"Relays", "relay1", "rpw", "relay"};
    ls.AddAccount(relayAccount);
    auto& db = ls.s.db;
    if (!db.Exec("INSERT INTO login (company, username, usertype, password) SELECT 'Acme', 'c' || g, 'captioner', '" +
                 castellan_test::Argon2idHash("cpw", 256, 1, 1) + "' FROM generate_series(1, 100) g") ||
        !db.Exec("INSERT INTO relayweights VALUES ('Relays', 'relay1', 10)") ||
        !db.Exec("INSERT INTO sessions (agency, accesscode) VALUES ('Acme', 'defaultchat')")) {
      state.SkipWithError("accounts could not be made");
      return;
    }
    unsigned char key[8];
    castellan_test::RandomKey(key);
    Peer relay(ls.s.ep.address, ls.s.ep.plainPort, false);
    const castellan_test::Session r = castellan_test::LogIn(ls, relay, relayAccount, key, DavAde::Function::lRELAY);
    if (r.id == 0) {
      state.SkipWithError("the relay did not log in");
      return;
    }
    // The first answer to a relay that has just logged in waits for the
    // loop's next once-a-second pass, which adds it to the relays it writes
    // to; that wait is no part of what is measured here.
    if (LongestHeartbeatWait(relay, r.id, Clock::now()) < 0) {
      state.SkipWithError("the relay's first heartbeat went unanswered");
      return;
    }
    const double before = LongestHeartbeatWait(relay, r.id, Clock::now() + kBefore);

    std::thread holder([&db, lockSeconds] {
      (void)db.Exec("BEGIN; LOCK TABLE connclients IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(" +
                    std::to_string(lockSeconds) + "); COMMIT;");
    });
    const std::string held =
        "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = 'connclients' "
        "AND l.mode = 'AccessExclusiveLock' AND l.granted";
    while (db.Scalar(held) != "1") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto lockEnd = Clock::now() + std::chrono::seconds(lockSeconds) - std::chrono::milliseconds(500);

    std::atomic<int> answered{0}, closed{0}, lost{0};
    std::atomic<long> longestLogInMs{0};
    std::thread logIns([&] {
      for (int i = 1; Clock::now() + std::chrono::seconds(1) < lockEnd; ++i) {
        const auto next = Clock::now() + kLogInPeriod;
        Peer peer(ls.s.ep.address, ls.s.ep.plainPort, false, castellan_test::UniqueLoopbackAddress());
        const int challenge = castellan_test::ChallengeOf(peer.ReadMessage());
        unsigned char k[8];
        castellan_test::RandomKey(k);
        const auto sent = Clock::now();
        if (challenge <= 0 || !peer.Write(ls.LogInBytes("Acme", "c" + std::to_string(i), "cpw",
                                                        DavAde::Function::lCAPTION, k, challenge))) {
          ++lost;
          continue;
        }
        const castellan_test::ReadOutcome o = castellan_test::ReadBytes(peer.fd(), 1, 30);
        const long ms = static_cast<long>(Seconds(Clock::now() - sent) * 1000);
        longestLogInMs = std::max(longestLogInMs.load(), ms);
        if (!o.bytes.empty()) {
          ++answered;
        } else if (o.bClosed) {
          ++closed;
        } else {
          ++lost;
        }
        std::this_thread::sleep_until(next);
      }
    });
    const double during = LongestHeartbeatWait(relay, r.id, lockEnd);
    logIns.join();
    holder.join();
    if (before < 0 || during < 0) {
      state.SkipWithError("a heartbeat went unanswered for 10 s");
      return;
    }
    state.counters["lock_s"] = lockSeconds;
    state.counters["beat_wait_before_s"] = before;
    state.counters["beat_wait_locked_s"] = during;
    state.counters["bound_s"] = kBoundSeconds;
    state.counters["ratio_to_bound"] = during / kBoundSeconds;
    state.counters["login_wait_locked_s"] = static_cast<double>(longestLogInMs.load()) / 1000.0;
    state.counters["logins_answered"] = answered.load();
    state.counters["logins_closed_unanswered"] = closed.load();
    state.counters["logins_silent_30s"] = lost.load();
  }
}

}  // namespace

BENCHMARK(BM_LockStall)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
