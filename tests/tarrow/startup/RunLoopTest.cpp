/*
 * Drives a RunLoop one pass at a time on a real io_context, checking its activity watchdog and
 * what it does with exceptions that escape from handlers. ScriptedLoop answers the activity hook
 * from a list and notes the pass count at each request to stop. Handlers are posted before the
 * passes that run them, because a pass with an empty queue waits. Exit codes are read from the
 * record given to the loop, and a recording log lets its lines be compared in order.
 */
#include "RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ExitCodes.h"
#include "TarrowTestSupport.h"
#include "VoroException.h"

namespace {

// Passes between two activity checks, kept small so that the checks fall at passes 3, 6, 9 and so
// on.
constexpr int64_t kEvery = 3;

// A run loop whose activity answers come from a script, one per check.
struct ScriptedLoop {
  explicit ScriptedLoop(std::vector<bool> answers)
      : answers(std::move(answers)),
        loop(io, exitCodes,
             RunLoop::Hooks{[this] {
                              // Past the end of the script the answer is true, so checks that a
                              // test did not script can never cause a stop. The explicit this->
                              // picks the member, as the plain name would mean the constructor's
                              // parameter.
                              const bool a = next < this->answers.size() ? this->answers[next] : true;
                              ++next;
                              return a;
                            },
                            [this] { stopPasses.push_back(loop.passes()); }},
             kEvery) {}

  // Runs `n` passes of ready handlers.
  void runPasses(int n) {
    // A pass runs one handler, so n handlers are queued for n passes; with fewer, a later pass
    // would block.
    for (int i = 0; i < n; ++i) boost::asio::post(io, [] {});
    for (int i = 0; i < n; ++i) loop.runOnePass();
  }

  // Members are built in this order, so what the hooks and the loop use exists before loop does.
  // Keep loop last, which also makes it the first to be destroyed.
  boost::asio::io_context io;
  ExitCodeRecord exitCodes;
  std::vector<bool> answers;
  size_t next = 0;
  std::vector<int64_t> stopPasses;
  RunLoop loop;
};

TEST(RunLoopWatchdog, StopsAfterTwoInactiveChecksInARow) {
  struct Case {
    const char* name;
    std::vector<bool> answers;  // one per check, every 3 passes
    int passes;
    std::vector<int64_t> stops;
  };
  // In the fourth row the checks at passes 3 to 18 answer no, yes, no, yes, no, no. Each yes
  // clears the count, so the first two in a row are at 15 and 18 and the stop comes at 18. In the
  // fifth, passes 6 and 9 make the first pair, and 12 and 15 each ask again.
  const Case kCases[] = {
      {"always active", {true, true, true, true}, 12, {}},
      {"one inactive check only arms it", {false, true, true}, 9, {}},
      {"two in a row stop", {false, false}, 6, {6}},
      {"an active check in between resets it", {false, true, false, true, false, false}, 18, {18}},
      {"every further inactive check asks again", {true, false, false, false, false}, 15, {9, 12, 15}},
      {"no check before the count is reached", {false, false}, 5, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tarrow_test::ScopedRecordingLog log;
    ScriptedLoop s(c.answers);
    s.runPasses(c.passes);
    EXPECT_EQ(s.loop.passes(), c.passes);
    EXPECT_EQ(s.stopPasses, c.stops);
    // Integer division gives the number of checks due: 5 passes make 5 / 3 = 1.
    EXPECT_EQ(s.next, static_cast<size_t>(c.passes / kEvery));
    // The watchdog changes no exit code.
    EXPECT_EQ(s.exitCodes.storedCode(), SUCCESS);
    std::vector<std::string> expected;
    size_t check = 0;
    // Rebuilds the full log: a trace line at each check and two more lines at each stop. Comparing
    // the whole list also rules out extra lines.
    for (int pass = 1; pass <= c.passes; ++pass) {
      if (pass % kEvery != 0) continue;
      expected.push_back("TRACE: executed " + std::to_string(pass) + " IOS actions\n");
      ++check;
      if (std::find(c.stops.begin(), c.stops.end(), pass) != c.stops.end()) {
        expected.push_back("ASR and Voro threads under control of the program have stopped\n");
        expected.push_back("Exit Code 0\n");
      }
    }
    EXPECT_EQ(log.take(), expected);
  }
}

TEST(RunLoopWatchdog, ReportsTheStatusTheProcessWouldEndWith) {
  tarrow_test::ScopedRecordingLog log;
  ScriptedLoop s({false, false});
  s.exitCodes.update(HIGHEST_PRIORITY_SUCCESS);
  (void)log.take();
  // Six passes make two inactive checks, at 3 and 6, which is enough for one stop and its report.
  s.runPasses(6);
  const auto lines = log.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Exit Code 0\n");
}

TEST(RunLoopHandlers, AnEscapedExceptionStopsTheEngineButNotTheLoop) {
  struct Case {
    const char* name;
    std::function<void()> handler;
    std::string prefix;
    std::string contains;
  };
  // The rows differ in the kind of object thrown, and each must give its own prefix and text. An
  // int carries no message, so the last row expects "unknown".
  const Case kCases[] = {
      {"boost exception",
       [] { BOOST_THROW_EXCEPTION(std::runtime_error("boost kind")); },
       "EXCEPTION: ",
       "boost kind"},
      {"library exception", [] { throw VoroAPI::VoroSocketException(); }, "VORO EXCEPTION: ",
       VoroAPI::VoroSocketException().what()},
      {"standard exception", [] { throw std::logic_error("std kind"); }, "EXCEPTION: ", "std kind"},
      {"anything else", [] { throw 42; }, "EXCEPTION: ", "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tarrow_test::ScopedRecordingLog log;
    // With an empty script every check counts as active, so a recorded stop can come only from the
    // exception.
    ScriptedLoop s({});
    bool laterHandlerRan = false;
    boost::asio::post(s.io, c.handler);
    boost::asio::post(s.io, [&] { laterHandlerRan = true; });
    s.loop.runOnePass();
    EXPECT_EQ(s.exitCodes.storedCode(), CODE_2);
    // The count was still 0 when the stop was asked for, so the hook runs before the pass is
    // counted.
    EXPECT_EQ(s.stopPasses, std::vector<int64_t>{0});
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);  // the exception, then the exit code's update
    EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.contains), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Updated code to 2\n");
    // The second pass takes the handler still queued behind the one that threw. The count of 2
    // shows that the throwing pass was counted as well.
    s.loop.runOnePass();
    EXPECT_TRUE(laterHandlerRan);
    EXPECT_EQ(s.loop.passes(), 2);
  }
}

TEST(RunLoopHandlers, AStoppedContextIsRestarted) {
  ScriptedLoop s({});
  bool ran = false;
  // A stopped io_context runs nothing more until it is restarted, so without a restart in the loop
  // the second handler would stay queued.
  boost::asio::post(s.io, [&] { s.io.stop(); });
  s.loop.runOnePass();
  boost::asio::post(s.io, [&] { ran = true; });
  s.loop.runOnePass();
  EXPECT_TRUE(ran);
}

// With nothing queued a pass waits for work instead of returning at once.
TEST(RunLoopHandlers, APassWaitsForWork) {
  ScriptedLoop s({});
  std::atomic<bool> ran{false};
  std::atomic<bool> waiting{false};
  std::thread poster([&] {
    while (!waiting) std::this_thread::yield();
    boost::asio::post(s.io, [&] { ran = true; });
  });
  // Released just before the pass, so the post comes at about the time the pass begins. Should the
  // post win, the pass finds the handler queued and the result is the same.
  waiting = true;
  s.loop.runOnePass();
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(s.loop.passes(), 1);
}

}  // namespace
