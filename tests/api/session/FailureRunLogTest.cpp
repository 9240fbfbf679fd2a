// The log of a repeating failure: what a reader sees of a run of failures
// over time, with the clock and the sink the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "FailureRunLog.h"

namespace {

using VoroAPI::FailureRunLog;
using namespace std::chrono_literals;

struct Event {
  std::chrono::seconds at;
  const char* failure;  // nullptr: a success
};

struct Case {
  const char* name;
  std::vector<Event> events;
  std::vector<std::string> lines;
};

const char* const kUnreachable = "ERROR: could not reach the server\n";
const char* const kRefused = "ERROR: the server refused the log-in\n";

TEST(FailureRunLog, SaysTheFirstFailureCountsRepeatsOnceAPeriodAndTheSuccessAfter) {
  const Case kCases[] = {
      {"one failure, then success",
       {{0s, kUnreachable}, {3s, nullptr}},
       {kUnreachable, "INFO: server: working again after 1 failure in 3 s\n"}},
      {"a success without failures says nothing", {{0s, nullptr}, {5s, nullptr}}, {}},
      {"repeats within the period are only counted",
       {{0s, kUnreachable}, {1s, kUnreachable}, {2s, kUnreachable}, {59s, kUnreachable}},
       {kUnreachable}},
      {"a repeat once the period has passed says the count",
       {{0s, kUnreachable}, {1s, kUnreachable}, {30s, kUnreachable}, {60s, kUnreachable}, {61s, kUnreachable},
        {125s, kUnreachable}},
       {kUnreachable,
        "WARNING: server: the same failure 3 more times in 60 s (ERROR: could not reach the server)\n",
        "WARNING: server: the same failure 2 more times in 65 s (ERROR: could not reach the server)\n"}},
      {"the success counts the whole run",
       {{0s, kUnreachable}, {1s, kUnreachable}, {61s, kUnreachable}, {62s, kUnreachable}, {70s, nullptr}},
       {kUnreachable, "WARNING: server: the same failure 2 more times in 61 s (ERROR: could not reach the server)\n",
        "INFO: server: working again after 4 failures in 70 s\n"}},
      {"another failure is said whole, after the count of the one before",
       {{0s, kUnreachable}, {1s, kUnreachable}, {2s, kRefused}, {3s, kRefused}, {4s, nullptr}},
       {kUnreachable, "WARNING: server: the same failure 1 more time in 2 s (ERROR: could not reach the server)\n",
        kRefused, "INFO: server: working again after 4 failures in 4 s\n"}},
      {"after a success the next failure starts a new run",
       {{0s, kUnreachable}, {1s, nullptr}, {2s, kUnreachable}, {3s, kUnreachable}},
       {kUnreachable, "INFO: server: working again after 1 failure in 1 s\n", kUnreachable}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    FailureRunLog run("server", 60s, [&](const std::string& text) { lines.push_back(text); });
    const FailureRunLog::Clock::time_point start{};
    for (const Event& e : c.events) {
      if (e.failure != nullptr) {
        (void)run.Failed(e.failure, start + e.at);
        EXPECT_TRUE(run.InRun());
      } else {
        run.Succeeded(start + e.at);
        EXPECT_FALSE(run.InRun());
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
