#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "ServerClock.h"

namespace {

std::atomic<int64_t> g_fakeMicros{0};

std::chrono::system_clock::time_point FakeNow() {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(g_fakeMicros.load()));
}

// 2024-03-01 00:00:00 UTC.
constexpr int64_t kDay0 = 1709251200;

// "d" stands for any digit; every other character must match itself.
bool MatchesShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(ServerClock, TimestampStringHasZeroFilledMicroseconds) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int64_t micros;
    const char* text;
  };
  const Case kCases[] = {
      {(kDay0 + 14 * 3600 + 5 * 60 + 9) * 1000000LL + 4210, "2024-03-01 14:05:09.004210"},
      {kDay0 * 1000000LL + 5, "2024-03-01 00:00:00.000005"},
      {kDay0 * 1000000LL, "2024-03-01 00:00:00.000000"},
      {kDay0 * 1000000LL - 1, "2024-02-29 23:59:59.999999"},
      {0, "1970-01-01 00:00:00.000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    g_fakeMicros = c.micros;
    setServerClock(FakeNow);
    EXPECT_EQ(getTimestampString(), c.text);
  }
  setServerClock(nullptr);
  const std::string now = getTimestampString();
  EXPECT_TRUE(MatchesShape(now, "dddd-dd-dd dd:dd:dd.dddddd")) << now;
}

std::atomic<int> g_interruptions{0};
void CountInterruption(int) { ++g_interruptions; }

// Signals arriving every 50 ms cut each nanosleep short; sleeper must keep going
// until less than a second is left, so at least one second passes in all.
TEST(ServerClock, SleeperResumesAfterSignalsWhileASecondRemains) {
  struct sigaction action {};
  action.sa_handler = CountInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep really is interrupted
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<bool> done{false};
  const pthread_t sleeperThread = pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!done) pthread_kill(sleeperThread, SIGUSR1);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  sleeper(2);
  const auto slept = std::chrono::steady_clock::now() - start;
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(g_interruptions.load(), 0);
  EXPECT_GE(slept, std::chrono::seconds(1));
}

}  // namespace
