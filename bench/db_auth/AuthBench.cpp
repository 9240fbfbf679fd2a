// Password checks of a log-in: Argon2id verification at the stored cost (the
// bulk of a log-in's time on the main thread), the Argon2id hash that an
// upgrade writes once, and the old MD5 comparison. Items per second are
// log-ins checked per second. The OneCore runs pin the thread, and the lane
// threads the library starts, to one CPU: the figure that sizes a log-in storm.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <optional>
#include <string>

#include "VoroDBConn.h"

namespace {

// Pins the calling thread (and the threads it starts) to its current CPU
// while alive.
class OneCpu {
 public:
  OneCpu() {
    if (sched_getaffinity(0, sizeof(_saved), &_saved) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    _bPinned = sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OneCpu() {
    if (_bPinned) sched_setaffinity(0, sizeof(_saved), &_saved);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;
  bool pinned() const { return _bPinned; }

 private:
  cpu_set_t _saved;
  bool _bPinned = false;
};

const std::string kPassword = "correct horse battery staple";

void BM_VerifyArgon2id(benchmark::State& state, bool oneCore) {
  const std::string stored = VoroDBConn::ComputeArgon2Hash(kPassword);
  if (stored.empty()) {
    state.SkipWithError("no hash");
    return;
  }
  std::optional<OneCpu> pin;
  if (oneCore) {
    pin.emplace();
    if (!pin->pinned()) {
      state.SkipWithError("could not pin to one CPU");
      return;
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(VoroDBConn::VerifyArgon2Hash(stored, kPassword));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HashArgon2id(benchmark::State& state, bool oneCore) {
  std::optional<OneCpu> pin;
  if (oneCore) pin.emplace();
  for (auto _ : state) {
    benchmark::DoNotOptimize(VoroDBConn::ComputeArgon2Hash(kPassword));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyMd5(benchmark::State& state) {
  const std::string stored = VoroDBConn::ComputeMD5Hash(kPassword);
  for (auto _ : state) {
    benchmark::DoNotOptimize(VoroDBConn::ComputeMD5Hash(kPassword) == stored);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_VerifyArgon2id, OneCore, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_VerifyArgon2id, AllCores, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_HashArgon2id, OneCore, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyMd5);

}  // namespace

BENCHMARK_MAIN();
