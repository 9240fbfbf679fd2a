#include "ScriptChildReader.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "LogPrint.h"
#include "ManualAsrClock.h"
#include "ProviderTestLog.h"

namespace {

const std::string kShell = "/bin/sh";
constexpr int kTickMillis = 500;
// How long a test waits for a child to write before it gives up; never a
// measure of anything.
constexpr int kChildAnswerLimitMillis = 60000;

struct Output {
  std::string units;
  size_t bytesRead;
  bool ended;

  bool operator==(const Output& o) const {
    return units == o.units && bytesRead == o.bytesRead && ended == o.ended;
  }
};

std::ostream& operator<<(std::ostream& os, const Output& o) {
  return os << "{\"" << o.units << "\", " << o.bytesRead << ", " << (o.ended ? "ended" : "running") << "}";
}

// Whole lines; at the child's end, everything when `flushAtEnd`.
ScriptChildReader::UnitLength wholeLines(bool flushAtEnd) {
  return [flushAtEnd](const std::string& pending, bool ended) -> size_t {
    if (ended && flushAtEnd) return pending.size();
    const size_t last = pending.rfind('\n');
    return last == std::string::npos ? 0 : last + 1;
  };
}

class ScriptChildReaderTest : public ::testing::Test {
 protected:
  ScriptChildReaderTest() { VoroAPI::SetVoroAPILogPrinter(&log); }
  ~ScriptChildReaderTest() override { VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter); }

  ScriptChildReader::Settings settings(size_t piece, size_t cap) const {
    return {"reader", kTickMillis, kTickMillis, piece, cap};
  }

  boost::asio::io_context ioc;
  asr_test::ManualAsrClock clock;
  asr_test::RecordingLog log;
};

// Each child writes its next piece only when it reads a line, and the test
// sends one after every tick, so every tick reads exactly one piece.
TEST_F(ScriptChildReaderTest, HandsOverWholeUnitsAndTheEnd) {
  struct Case {
    const char* name;
    std::string program;
    std::string script;
    size_t cap;
    bool flushAtEnd;
    std::vector<Output> outputs;
    bool heard;
    size_t capLines;
  } const kCases[] = {
      {"a line in several pieces", kShell, "printf on; read a; printf 'e\\ntw'; read a; printf 'o\\n'; read a",
       1 << 20, true,
       {{"", 2, false}, {"one\n", 4, false}, {"two\n", 2, false}, {"", 0, true}, {"", 0, true}}, true, 0},
      {"dies mid-line, the rest handed over", kShell, "printf 'one\\ntw'; read a; exit 3", 1 << 20, true,
       {{"one\n", 6, false}, {"tw", 0, true}, {"", 0, true}}, true, 0},
      {"dies mid-line, the rest never a unit", kShell, "printf 'one\\ntw'; read a; exit 3", 1 << 20, false,
       {{"one\n", 6, false}, {"", 0, true}, {"", 0, true}}, true, 0},
      // Reads of 8 bytes at the most: what is held back never reaches 8.
      {"a line over the cap goes on as it stands", kShell,
       "printf 0123456789abcdefghij; read a; read a; read a; printf 'k\\n'; read a", 8, true,
       {{"01234567", 8, false},
        {"89abcdef", 8, false},
        {"", 4, false},
        {"ghijk\n", 2, false},
        {"", 0, true},
        {"", 0, true}},
       true, 2},
      {"ends silent", kShell, "exit 0", 1 << 20, true, {{"", 0, true}, {"", 0, true}}, false, 0},
      {"never starts", "/nonexistent/sh", "exit 0", 1 << 20, true, {{"", 0, true}, {"", 0, true}}, false, 0},
  };
  const std::string kCapLine = "reader: the child wrote 8 bytes without ending a unit; they go on as they stand";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t capLinesBefore = log.count(kCapLine);
    std::vector<Output> outputs;
    int ticks = 0;
    ScriptChildReader reader(
        ioc, settings(4, c.cap), wholeLines(c.flushAtEnd),
        [&](ScriptChildOutput out) { outputs.push_back({out.units, out.bytesRead, out.ended}); }, [&] { ++ticks; });
    int error = 0;
    const auto started = reader.start({c.program, "-c", c.script}, error);
    EXPECT_EQ(started == LongLivedScriptChild::StartResult::kStarted, c.program == kShell);
    while (outputs.empty() || !outputs.back().ended) {
      ASSERT_LT(ticks, 20) << "the child never ended";
      if (reader.child().running()) {
        pollfd p{reader.child().fd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, kChildAnswerLimitMillis), 0) << "the child never wrote";
      }
      clock.advanceMillis(kTickMillis);
      (void)reader.write("\n", error);
    }
    // The end is said again on the next read, which the owner may ask for.
    reader.read();
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(reader.heard(), c.heard);
    EXPECT_EQ(log.count(kCapLine) - capLinesBefore, c.capLines);
  }
}

TEST_F(ScriptChildReaderTest, TicksReadUntilStoppedAndTheStopIsLoggedOnce) {
  std::vector<Output> outputs;
  int ticks = 0;
  ScriptChildReader reader(
      ioc, settings(4096, 1 << 20), wholeLines(true),
      [&](ScriptChildOutput out) { outputs.push_back({out.units, out.bytesRead, out.ended}); }, [&] { ++ticks; });
  int error = 0;
  ASSERT_EQ(reader.start({kShell, "-c", "printf 'x\\n'; exec cat >/dev/null"}, error),
            LongLivedScriptChild::StartResult::kStarted);
  pollfd p{reader.child().fd(), POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, kChildAnswerLimitMillis), 0) << "the child never wrote";
  clock.advanceMillis(3 * kTickMillis);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(outputs, (std::vector<Output>{{"x\n", 2, false}}));

  reader.stopTicks();
  ioc.restart();
  ioc.poll();
  clock.advanceMillis(3 * kTickMillis);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(log.count("reader: failed to read child: operation_aborted!"), 1u);
}

}  // namespace
