#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ReconnectBackoff.h"

using std::chrono::milliseconds;
using std::chrono::seconds;
using VoroAPI::ReconnectBackoff;

namespace {

struct FakeClock {
  ReconnectBackoff::Clock::time_point now{};
  ReconnectBackoff::NowFunction fn() {
    return [this] { return now; };
  }
};

std::vector<long> Delays(ReconnectBackoff& b, int n) {
  std::vector<long> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<long>(b.NextDelay().count()));
  return out;
}

}  // namespace

TEST(ReconnectBackoff, DoublesFromOneSecondToThirty) {
  FakeClock clock;
  ReconnectBackoff b(clock.fn());
  EXPECT_EQ(Delays(b, 8), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST(ReconnectBackoff, OnlyAGoodSessionStartsOver) {
  struct Case {
    const char* name;
    milliseconds sessionLength;
    long nextDelay;
  };
  const Case kCases[] = {
      {"dropped at once", milliseconds(0), 8000},
      {"short session", milliseconds(9999), 8000},
      {"good session", seconds(10), 1000},
      {"long session", seconds(3600), 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ReconnectBackoff b(clock.fn());
    (void)Delays(b, 3);
    b.OnSessionEstablished();
    clock.now += c.sessionLength;
    b.OnSessionLost();
    EXPECT_EQ(b.NextDelay().count(), c.nextDelay);
  }
}

TEST(ReconnectBackoff, LossWithoutSessionAndResetBehave) {
  FakeClock clock;
  ReconnectBackoff b(clock.fn());
  (void)Delays(b, 2);
  clock.now += seconds(100);
  b.OnSessionLost();  // no session was up: nothing to reset
  EXPECT_EQ(b.NextDelay().count(), 4000);
  b.Reset();
  EXPECT_EQ(b.NextDelay().count(), 1000);
  EXPECT_EQ(b.AttemptsSinceReset(), 1);
}
