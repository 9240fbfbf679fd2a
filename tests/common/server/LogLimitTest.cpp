#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "LogLimit.h"
#include "ServerLog.h"

namespace {

class LogLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(setupLogging(true, "")); }
  void TearDown() override { closeLog(); }
  template <typename Fn>
  static std::string Logged(Fn&& fn) {
    testing::internal::CaptureStdout();
    fn();
    flushLog();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(LogLimitTest, PassesAFewLinesASecondAndCountsTheRest) {
  struct Case {
    const char* name;
    unsigned perSecond;
    std::vector<int64_t> seconds;  // one call each
    unsigned allowed;
    std::string report;  // the count's line, or "" for none
  } const kCases[] = {
      {"within the bound", 3, {100, 100, 100}, 3, ""},
      {"past the bound", 2, {100, 100, 100, 100, 100}, 2, ""},
      {"count written when the next second begins", 2, {100, 100, 100, 100, 100, 101}, 3,
       "Suppressed 3 log lines of the kind \"flood\" in one second\n"},
      {"a clock moving back starts a new second", 1, {100, 100, 99}, 2,
       "Suppressed 1 log lines of the kind \"flood\" in one second\n"},
      {"bound of zero passes nothing", 0, {5, 5, 6}, 0,
       "Suppressed 2 log lines of the kind \"flood\" in one second\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogLimit limit("flood", c.perSecond);
    unsigned allowed = 0;
    const std::string out = Logged([&] {
      for (int64_t s : c.seconds) allowed += limit.AllowAt(s) ? 1 : 0;
    });
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(out.find("\"flood\"") == std::string::npos, c.report.empty()) << out;
    if (!c.report.empty()) {
      EXPECT_NE(out.find(c.report), std::string::npos) << out;
    }
    EXPECT_EQ(limit.suppressedTotal(), c.seconds.size() - c.allowed);
  }
}

TEST_F(LogLimitTest, AWindowOfSeveralSecondsBoundsAndCountsThemAll) {
  LogLimit limit("windowed", 2, 60);
  unsigned allowed = 0;
  const std::string within = Logged([&] {
    // Seconds 120 to 179 are one window; lines counted without asking the
    // bound join the count.
    for (int64_t s : {120, 130, 150, 179}) allowed += limit.AllowAt(s) ? 1 : 0;
    limit.SuppressAt(170);
    LogLimit::ReportSuppressedAt(179);
  });
  EXPECT_EQ(allowed, 2u);
  EXPECT_EQ(within.find("Suppressed"), std::string::npos) << within;
  const std::string next = Logged([&] { EXPECT_TRUE(limit.AllowAt(180)); });
  EXPECT_NE(next.find("Suppressed 3 log lines of the kind \"windowed\" in 60 seconds\n"), std::string::npos) << next;
  EXPECT_EQ(limit.suppressedTotal(), 3u);
}

TEST_F(LogLimitTest, OnceASecondReportCoversLimitsThatWentQuiet) {
  LogLimit quiet("went quiet", 1);
  LogLimit other("never suppressed", 5);
  const std::string sameSecond = Logged([&] {
    EXPECT_TRUE(quiet.AllowAt(50));
    EXPECT_FALSE(quiet.AllowAt(50));
    EXPECT_FALSE(quiet.AllowAt(50));
    EXPECT_TRUE(other.AllowAt(50));
    LogLimit::ReportSuppressedAt(50);
  });
  EXPECT_EQ(sameSecond.find("Suppressed"), std::string::npos) << sameSecond;
  const std::string later = Logged([&] {
    LogLimit::ReportSuppressedAt(51);
    LogLimit::ReportSuppressedAt(52);
  });
  // Once, and only for the limit that suppressed lines.
  const std::string want = "Suppressed 2 log lines of the kind \"went quiet\" in one second\n";
  ASSERT_GE(later.size(), want.size()) << later;
  EXPECT_EQ(later.substr(later.size() - want.size()), want);
  EXPECT_EQ(later.find("Suppressed"), later.rfind("Suppressed")) << later;
}

// Many threads on one limit: no more pass in a second than the bound.
TEST_F(LogLimitTest, ThreadsShareOneBound) {
  LogLimit limit("threads", 7);
  std::atomic<unsigned> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) allowed += limit.AllowAt(9) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 7u);
  EXPECT_EQ(limit.suppressedTotal(), 4000u - 7u);
}

TEST_F(LogLimitTest, StretchedWindowsDoubleWhileLinesAreSuppressedAndComeBackAfter) {
  LogLimit limit("stretch", 1, 10, 40);
  const std::string out = Logged([&] {
    // [0, 10): one passes, one is suppressed; the next window is 20 long.
    EXPECT_TRUE(limit.AllowAt(0));
    EXPECT_FALSE(limit.AllowAt(5));
    EXPECT_TRUE(limit.AllowAt(12));   // [12, 32)
    EXPECT_FALSE(limit.AllowAt(31));  //
    EXPECT_TRUE(limit.AllowAt(32));   // [32, 72): 40 at most
    EXPECT_FALSE(limit.AllowAt(71));
    EXPECT_TRUE(limit.AllowAt(72));   // [72, 112) still 40
    // Nothing suppressed in it: back to 10.
    EXPECT_TRUE(limit.AllowAt(112));  // [112, 122)
    EXPECT_FALSE(limit.AllowAt(121));
    // A pause of more than a window: back to 10 as well.
    EXPECT_TRUE(limit.AllowAt(150));  // [150, 160)
    EXPECT_FALSE(limit.AllowAt(159));
    LogLimit::ReportSuppressedAt(160);
  });
  // The counts in order, each for the window it ended, without their time prefix.
  std::string counts;
  for (size_t at = out.find("Suppressed"); at != std::string::npos; at = out.find("Suppressed", at + 1)) {
    counts += out.substr(at, out.find('\n', at) + 1 - at);
  }
  EXPECT_EQ(counts,
            "Suppressed 1 log lines of the kind \"stretch\" in 10 seconds\n"
            "Suppressed 1 log lines of the kind \"stretch\" in 20 seconds\n"
            "Suppressed 1 log lines of the kind \"stretch\" in 40 seconds\n"
            "Suppressed 1 log lines of the kind \"stretch\" in 10 seconds\n"
            "Suppressed 1 log lines of the kind \"stretch\" in 10 seconds\n")
      << out;
}

// 100,000 units of hostile input, slowly (one or nine a second, under what
// a per-second bound lets through) and fast: the full lines that pass and
// the counts together stay under 100 KB. A unit sets off lines of its own
// (a forged registration three, 320 bytes in all), or is a connection whose
// lines are all written or all held back, as decided at its first.
TEST_F(LogLimitTest, PeerLinesStayUnderOneBytePerUnitAtAnyRate) {
  struct Case {
    const char* name;
    unsigned unitsPerSecond;
    unsigned linesPerUnit;
    size_t bytesPerUnit;  // of its full lines
    bool bWholeUnit;      // its lines go together
  } const kCases[] = {
      {"forged registrations, slowly", 9, 3, 320, false},
      {"forged registrations, one a second", 1, 3, 320, false},
      {"forged registrations, fast", 10000, 3, 320, false},
      {"short frames before log-in, slowly", 9, 1, 111, false},
      {"idle connections, slowly", 9, 3, 250, true},
      {"idle connections, one a second", 1, 3, 250, true},
      {"idle connections, fast", 2000, 3, 250, true},
  };
  constexpr int kUnits = 100000;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogLimit limit("peer", LogLimit::kPeerLinesPerWindow, LogLimit::kPeerWindowSecs, LogLimit::kPeerMaxWindowSecs);
    size_t fullBytes = 0;
    const std::string counts = Logged([&] {
      for (int u = 0; u < kUnits; ++u) {
        const int64_t second = 1000000 + u / static_cast<int64_t>(c.unitsPerSecond);
        if (c.bWholeUnit) {
          if (limit.AllowAt(second)) {
            fullBytes += c.bytesPerUnit;
          } else {
            for (unsigned l = 1; l < c.linesPerUnit; ++l) limit.SuppressAt(second);
          }
        } else {
          for (unsigned l = 0; l < c.linesPerUnit; ++l) {
            if (limit.AllowAt(second)) fullBytes += c.bytesPerUnit / c.linesPerUnit;
          }
        }
        LogLimit::ReportSuppressedAt(second);
      }
      LogLimit::ReportSuppressedAt(1000000 + kUnits + LogLimit::kPeerMaxWindowSecs);
    });
    std::printf("%s: %zu bytes of full lines and %zu of counts for %d units\n", c.name, fullBytes, counts.size(),
                kUnits);
    EXPECT_LT(fullBytes + counts.size(), 100u * 1024u);
  }
}

}  // namespace
