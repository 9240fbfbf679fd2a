#include "ExitCodes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "TarrowTestSupport.h"

namespace {

std::string Rejected(int from, int fromPriority, int to, int toPriority) {
  return "Request to update exit code from " + std::to_string(from) + " (priority=" + std::to_string(fromPriority) +
         ") to " + std::to_string(to) + " (priority=" + std::to_string(toPriority) + ") was rejected!\n";
}

std::string Updated(int code) { return "Updated code to " + std::to_string(code) + "\n"; }

const char kNope[] = "NOPE!\n";

TEST(ExitCodes, RequestsAreRankedAndRefusalsLogged) {
  struct Case {
    const char* name;
    std::vector<int> requests;
    int stored;
    int status;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"nothing asked ends with success", {}, 0, 0, {}},
      {"a recogniser fault outranks a configuration fault",
       {100, 1},
       100,
       100,
       {Updated(100), Rejected(100, 2, 1, 1), kNope}},
      {"among 0, 1 and 2 the last wins", {1, 2, 0}, 0, 0, {Updated(1), Updated(2), Updated(0)}},
      {"101 then 102 ends with 102", {101, 102}, 102, 102, {Updated(101), Updated(102)}},
      {"102 then 101 ends with 101", {102, 101}, 101, 101, {Updated(102), Updated(101)}},
      {"a deliberate end wins over a failover and ends with status 0", {101, 200}, 200, 0, {Updated(101), Updated(200)}},
      {"a deliberate end keeps its rank against later requests",
       {200, 1, 102, 0},
       200,
       0,
       {Updated(200), Rejected(200, 4, 1, 1), kNope, Rejected(200, 4, 102, 3), kNope, Rejected(200, 4, 0, 1), kNope}},
      {"a deliberate end may be asked again", {200, 200}, 200, 0, {Updated(200), Updated(200)}},
      {"unlisted values rank below every listed code",
       {3, 99, 100, 3},
       100,
       100,
       {Rejected(0, 1, 3, 0), kNope, Rejected(0, 1, 99, 0), kNope, Updated(100), Rejected(100, 2, 3, 0), kNope}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tarrow_test::ScopedRecordingLog log;
    ExitCodeRecord record;
    for (int code : c.requests) record.update(static_cast<program_exit_code>(code));
    EXPECT_EQ(static_cast<int>(record.storedCode()), c.stored);
    EXPECT_EQ(record.exitStatus(), c.status);
    EXPECT_EQ(log.take(), c.lines);
  }
}

TEST(ExitCodes, ConcurrentRequestsAreDecidedOneAtATime) {
  tarrow_test::ScopedRecordingLog log;
  ExitCodeRecord record;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&record, t] {
      for (int i = 0; i < 200; ++i) record.update(t % 2 == 0 ? FAILURE : RECOVERY);
    });
  }
  for (auto& t : threads) t.join();
  // Once 100 is stored every 1 is refused, whatever the interleaving.
  EXPECT_EQ(record.storedCode(), RECOVERY);
  const auto lines = log.take();
  int updates = 0;
  int refusals = 0;
  bool seenRecovery = false;
  for (const auto& line : lines) {
    if (line == Updated(100)) seenRecovery = true;
    if (line == Updated(1)) {
      EXPECT_FALSE(seenRecovery) << "1 accepted after 100";
      ++updates;
    }
    if (line == Rejected(100, 2, 1, 1)) ++refusals;
  }
  EXPECT_EQ(updates + refusals, 400);
}

}  // namespace
