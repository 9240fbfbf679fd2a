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

}  // namespace
