#include "ServerClock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

std::atomic<ServerClockFn> g_clock{nullptr};

}  // namespace

void setServerClock(ServerClockFn clock) { g_clock.store(clock); }

std::chrono::system_clock::time_point serverNow() {
  const ServerClockFn clock = g_clock.load();
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string getTimestampString() {
  using namespace std::chrono;
  const auto now = serverNow();
  const auto sinceEpoch = duration_cast<microseconds>(now.time_since_epoch());
  auto secs = duration_cast<seconds>(sinceEpoch);
  auto micros = sinceEpoch - secs;
  // Before 1970 the remainder is negative; borrow a second so it stays 0..999999.
  if (micros.count() < 0) {
    secs -= seconds(1);
    micros += seconds(1);
  }
  const time_t whole = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&whole, &local);
  char date[64] = {};
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  char text[96] = {};
  std::snprintf(text, sizeof text, "%s.%06ld", date, static_cast<long>(micros.count()));
  return text;
}

void sleeper(unsigned seconds) {
  struct timespec want {};
  want.tv_sec = static_cast<time_t>(seconds);
  struct timespec left {};
  while (nanosleep(&want, &left) == -1 && errno == EINTR && left.tv_sec >= 1) {
    want = left;
  }
}
