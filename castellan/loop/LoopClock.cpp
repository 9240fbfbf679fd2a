#include "LoopClock.h"

#include <chrono>

#include "ServerClock.h"

time_t MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

time_t WallSeconds() { return std::chrono::system_clock::to_time_t(serverNow()); }
