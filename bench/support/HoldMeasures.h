// What the caption-hold benchmarks share: spinning load threads, the bare
// TCP line forwarder's loop, and latencies from send and arrival stamps.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench_hold {

// Spins until destroyed: n threads on each core given, or n unpinned when
// none is (a negative core pins nothing).
class SpinLoad {
 public:
  explicit SpinLoad(int n, const std::vector<int>& cores = {}) {
    const std::vector<int> where = cores.empty() ? std::vector<int>{-1} : cores;
    for (const int core : where) {
      for (int i = 0; i < n; ++i) {
        _threads.emplace_back([this, core] {
          if (core >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(core, &one);
            (void)sched_setaffinity(0, sizeof one, &one);
          }
          volatile uint64_t x = 0;
          while (!_bStop.load(std::memory_order_relaxed)) x = x + 1;
        });
      }
    }
  }
  ~SpinLoad() {
    _bStop = true;
    for (auto& t : _threads) t.join();
  }
  SpinLoad(const SpinLoad&) = delete;
  SpinLoad& operator=(const SpinLoad&) = delete;

 private:
  std::atomic<bool> _bStop{false};
  std::vector<std::thread> _threads;
};

// The bare forwarder: what `in` brings goes to `out` until either ends.
inline void ForwardStream(int in, int out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) return;
      done += w;
    }
  }
}

struct Latencies {
  std::vector<double> ms;  // sorted
  size_t lost = 0;
};

// Milliseconds from each send to its arrival (0: none); unsent ones (0) are
// left out.
inline Latencies LatenciesOf(const std::vector<int64_t>& sentNs, const std::vector<int64_t>& arrivedNs) {
  Latencies l;
  for (size_t i = 0; i < sentNs.size(); ++i) {
    if (sentNs[i] == 0) continue;
    if (arrivedNs[i] == 0) {
      ++l.lost;
    } else {
      l.ms.push_back(static_cast<double>(arrivedNs[i] - sentNs[i]) / 1e6);
    }
  }
  std::sort(l.ms.begin(), l.ms.end());
  return l;
}

// Nearest rank of a sorted list; 0 when empty.
inline double Rank(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

}  // namespace bench_hold
