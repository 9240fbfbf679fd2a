// What every castellan benchmark reads and reports: its sizes from the
// environment, and its durations in seconds. Plain functions; any thread.
#pragma once

#include <chrono>
#include <cstdlib>

namespace castellan_bench {

using Clock = std::chrono::steady_clock;

// The environment variable's whole number, or `fallback` when it is unset
// or empty.
inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace castellan_bench
