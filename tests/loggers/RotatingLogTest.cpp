/*
 * Runs RotatingLog against a temporary folder and a clock moved by hand, then compares files and
 * console output with exact text. Callers queue messages and a writer thread writes them in
 * batches, so a test calls waitUntilWritten or closeLogWithFlush before it reads a result. The
 * clock, line cap, file opener and console mode are set before setup. Tests that check console
 * output start capturing before setup, because folder and open messages are part of what they
 * expect. Closing appends a bare newline unless the file is already truncated, which is why many
 * expected texts end in an empty line.
 */
#include "RotatingLog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// A local clock that only moves when the test moves it; the writer thread
// reads it, so it is locked.
class ManualClock {
 public:
  explicit ManualClock(ptime t) : _state(std::make_shared<State>()) { _state->now = t; }
  void set(ptime t) {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->now = t;
  }
  // The returned function holds its own shared_ptr to the state, so it stays valid even if it
  // outlives the ManualClock. Copying _state to a local first keeps the lambda from capturing
  // this.
  RotatingLog::LocalClock fn() const {
    auto state = _state;
    return [state] {
      std::lock_guard<std::mutex> lock(state->mutex);
      return state->now;
    };
  }

 private:
  struct State {
    std::mutex mutex;
    ptime now;
  };
  std::shared_ptr<State> _state;
};

// Month, hour, minute and second have one digit each, so the expected stamps also show the zero
// padding: 03/14/26 09:05:07.
const ptime kPiDay(date(2026, 3, 14), time_duration(9, 5, 7));

// A final newline adds no extra entry, but an empty line does: "a\n\n" gives "a" and "". The
// closing newline of a log is therefore counted as one line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Members are destroyed in reverse order, so the log goes before the clock and the folder it works
// with. Keep _log last.
class RotatingLogTest : public ::testing::Test {
 protected:
  RotatingLogTest() : _clock(kPiDay) { _log.setClock(_clock.fn()); }

  std::string logDir() const { return _dir.file("live_asr_logs"); }
  std::string fileFor(date day, const std::string& prefix = "job7") const {
    return RotatingLog::logFileName(logDir(), prefix, day);
  }

  voro_test::TempDir _dir;
  ManualClock _clock;
  RotatingLog _log;
};

// The year is taken modulo 100 and not padded, so 2105 gives 5 and 2000 gives 0, while month and
// day keep two digits. The names are spelled out here because the other tests get theirs from
// logFileName itself and would not notice a change.
TEST(RotatingLogNames, FollowTheLocalDate) {
  struct Case {
    const char* name;
    date day;
    const char* expected;
  };
  const Case kCases[] = {
      {"two-digit year", date(2026, 3, 14), "./live_asr_logs/job7_log_03_14_26"},
      {"next day", date(2026, 3, 15), "./live_asr_logs/job7_log_03_15_26"},
      {"year 2105 is unpadded", date(2105, 11, 2), "./live_asr_logs/job7_log_11_02_5"},
      {"year 2000", date(2000, 12, 31), "./live_asr_logs/job7_log_12_31_0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RotatingLog::logFileName("./live_asr_logs", "job7", c.day), c.expected);
  }
}

TEST_F(RotatingLogTest, StampsOnlyTheMessagesThatAskForIt) {
  ASSERT_TRUE(_log.setup(logDir(), "job7"));
  _log.printToLog_str("INFO: x\n");
  // There is no newline in this message and the log adds none, so the next stamp follows on the
  // same line, as in "abc03/14/26".
  _log.writeToLog(false, "abc");
  // A std::string is written as it stands. Treated as a format, the "% l" in it would be read as a
  // conversion.
  _log.writeToLog(true, std::string("100% literal\n"));
  _log.writeLogStr("n=%d\n", 5);
  // Called through the LogPrint interface, to show that this route formats, stamps and queues like
  // the direct calls.
  VoroAPI::LogPrint& sink = _log;
  sink.printToLog("%s and %s\n", "through", "the sink");
  _log.waitUntilWritten();
  EXPECT_EQ(voro_test::ReadFile(fileFor(date(2026, 3, 14))),
            "03/14/26 09:05:07 - INFO: x\n"
            "abc03/14/26 09:05:07 - 100% literal\n"
            "03/14/26 09:05:07 - n=5\n"
            "03/14/26 09:05:07 - through and the sink\n");
}

TEST_F(RotatingLogTest, StartsANewFileAtTheFirstBatchOfANewDay) {
  _log.setMaxDailyLines(2);
  ASSERT_TRUE(_log.setup(logDir(), "job7"));
  for (const char* m : {"one\n", "two\n", "three\n", "four\n"}) _log.writeToLog(false, std::string(m));
  // The first day's messages must be on disk before the clock moves. The day is looked at for each
  // batch, so messages still queued could otherwise end up in the new file.
  _log.waitUntilWritten();
  _clock.set(ptime(date(2026, 3, 15), time_duration(0, 0, 1)));
  _log.writeLogStr("after midnight\n");
  _log.waitUntilWritten();
  EXPECT_EQ(voro_test::ReadFile(fileFor(date(2026, 3, 14))), "one\ntwo\nLog File Truncated at 2 lines\n");
  // The count starts again with the new file.
  EXPECT_EQ(voro_test::ReadFile(fileFor(date(2026, 3, 15))), "03/15/26 00:00:01 - after midnight\n");
}

TEST_F(RotatingLogTest, CapsEachFileWithOneTruncationLine) {
  struct Case {
    const char* name;
    int64_t cap;
    int messages;
    int expectedMessages;
    bool truncated;
  };
  // With a cap of 3 and nine messages, m0 to m2 are written, m3 is replaced by the truncation
  // line, and m4 to m8 leave no trace. Reaching the cap exactly adds no line.
  const Case kCases[] = {
      {"below the cap", 3, 2, 2, false},
      {"exactly the cap", 3, 3, 3, false},
      {"one over: replaced by the truncation line", 3, 4, 3, true},
      {"further ones are dropped", 3, 9, 3, true},
      {"no cap", RotatingLog::kNoLineCap, 9, 9, false},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has its own prefix and so its own file. The cases share a folder and a date, and
    // the log appends to a file it finds.
    const std::string prefix = "cap" + std::to_string(run++);
    RotatingLog log;
    log.setClock(_clock.fn());
    log.setMaxDailyLines(c.cap);
    ASSERT_TRUE(log.setup(logDir(), prefix));
    for (int i = 0; i < c.messages; ++i) log.writeToLog(false, "m" + std::to_string(i) + "\n");
    log.waitUntilWritten();
    std::string expected;
    for (int i = 0; i < c.expectedMessages; ++i) expected += "m" + std::to_string(i) + "\n";
    if (c.truncated) expected += "Log File Truncated at " + std::to_string(c.cap) + " lines\n";
    EXPECT_EQ(voro_test::ReadFile(fileFor(date(2026, 3, 14), prefix)), expected);
  }
}

// The engine's own figure: the main log truncates at 300000 messages, the
// archive log (no cap) keeps every line past it.
TEST_F(RotatingLogTest, DefaultCapTruncatesAndTheUncappedLogDoesNot) {
  // Two messages past the cap: number 300000 turns into the truncation line and number 300001 is
  // dropped.
  const int64_t kMessages = RotatingLog::_lDEFAULT_MAX_DAILY_LINES + 2;
  RotatingLog archive;
  archive.setClock(_clock.fn());
  archive.setMaxDailyLines(RotatingLog::kNoLineCap);
  ASSERT_TRUE(_log.setup(logDir(), "main"));
  ASSERT_TRUE(archive.setup(logDir(), "archive_main"));
  for (int64_t i = 0; i < kMessages; ++i) {
    const std::string m = std::to_string(i) + "\n";
    _log.writeToLog(false, m);
    archive.writeToLog(false, m);
  }
  _log.closeLogWithFlush(false);
  archive.closeLogWithFlush(false);
  const auto capped = Lines(voro_test::ReadFile(fileFor(date(2026, 3, 14), "main")));
  // 300000 messages and the truncation line. The newline written at closing is dropped as well
  // once the file is truncated, unlike in the uncapped log below.
  ASSERT_EQ(capped.size(), 300001u);
  EXPECT_EQ(capped[299999], "299999");
  EXPECT_EQ(capped[300000], "Log File Truncated at 300000 lines");
  const auto full = Lines(voro_test::ReadFile(fileFor(date(2026, 3, 14), "archive_main")));
  ASSERT_EQ(full.size(), static_cast<size_t>(kMessages) + 1);  // and the closing empty line
  EXPECT_EQ(full[static_cast<size_t>(kMessages) - 1], std::to_string(kMessages - 1));
}

TEST_F(RotatingLogTest, FallsBackToTheConsoleWhenTheFolderCannotBeUsed) {
  // A folder below a plain file can be neither made nor written, even by root.
  ASSERT_TRUE(voro_test::WriteFile(_dir.file("plain"), "x"));
  const std::string dir = _dir.file("plain/live_asr_logs");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Setup succeeds even though the file cannot be used, since the log carries on with standard
  // output.
  ASSERT_TRUE(_log.setup(dir, "job7"));
  _log.printToLog_str("INFO: first\n");
  // Waiting here puts the two messages in separate batches. The problem line is still expected
  // only once.
  _log.waitUntilWritten();
  _log.writeToLog(false, std::string("second\n"));
  _log.closeLogWithFlush(false);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "problem opening log file " + dir + "/job7_log_03_14_26\n03/14/26 09:05:07 - INFO: first\nsecond\n\n");
  EXPECT_NE(err.find("log file open: "), std::string::npos) << err;
}

TEST_F(RotatingLogTest, NeverWritesThroughAPlantedLink) {
  ASSERT_EQ(::mkdir(logDir().c_str(), 0750), 0);
  const std::string victim = _dir.file("victim");
  ASSERT_TRUE(voro_test::WriteFile(victim, "precious\n"));
  // The link has the name of the day's file, and the folder is made by hand first so that there is
  // a place for it. The log has to refuse to open the link and use the console, leaving the
  // target's content as it was.
  ASSERT_EQ(::symlink(victim.c_str(), fileFor(date(2026, 3, 14)).c_str()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(_log.setup(logDir(), "job7"));
  _log.printToLog_str("INFO: not for the victim\n");
  _log.closeLogWithFlush(false);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(voro_test::ReadFile(victim), "precious\n");
  // rfind with position 0 tests for a prefix: the problem line must come before any message.
  EXPECT_EQ(out.rfind("problem opening log file " + fileFor(date(2026, 3, 14)) + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("INFO: not for the victim"), std::string::npos);
  EXPECT_NE(err.find("log file open: "), std::string::npos) << err;
}

TEST_F(RotatingLogTest, MakesAPrivateFolderAndFiles) {
  // A fixed mask makes the modes independent of the caller's. 022 takes nothing away from 0750 or
  // 0640, so the bits read back are the ones the log asked for.
  const mode_t old = ::umask(022);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(_log.setup(logDir(), "job7"));
  _log.writeLogStr("hello\n");
  // The mask applies to the whole process, so it may be restored only after the writer thread has
  // made the file.
  _log.waitUntilWritten();
  const std::string out = testing::internal::GetCapturedStdout();
  ::umask(old);
  EXPECT_EQ(out, "Created new directory " + logDir() + " for logging\n");
  struct stat st {};
  ASSERT_EQ(::stat(logDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(fileFor(date(2026, 3, 14)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A restart on the same day must not empty the file: the new message follows the old text.
TEST_F(RotatingLogTest, AppendsToTheDaysFileOfAnEarlierRun) {
  ASSERT_EQ(::mkdir(logDir().c_str(), 0750), 0);
  ASSERT_TRUE(voro_test::WriteFile(fileFor(date(2026, 3, 14)), "earlier run\n"));
  ASSERT_TRUE(_log.setup(logDir(), "job7"));
  _log.writeToLog(false, std::string("this run\n"));
  _log.waitUntilWritten();
  EXPECT_EQ(voro_test::ReadFile(fileFor(date(2026, 3, 14))), "earlier run\nthis run\n");
}

TEST_F(RotatingLogTest, CloseWritesEveryQueuedMessageFromEveryThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  ASSERT_TRUE(_log.setup(logDir(), "job7"));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) _log.writeToLog(false, "t" + std::to_string(t) + " " + std::to_string(i) + "\n");
    });
  }
  // The threads are joined before the close because a message queued after it is discarded, which
  // would make the count vary.
  for (auto& w : writers) w.join();
  testing::internal::CaptureStdout();
  _log.closeLogWithFlush(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "log joined\n");
  const auto lines = Lines(voro_test::ReadFile(fileFor(date(2026, 3, 14))));
  // 4 * 500 messages, then the two lines that closing with true adds: a stamped "Closing Log" and
  // an empty one. Closing with false adds just the empty one.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread) + 2);
  // Each thread's messages keep their order.
  std::vector<int> next(kThreads, 0);
  // Threads may interleave in any way, so each has its own counter of the number expected next.
  // The thread number is read from a single character, which works for up to ten threads.
  for (size_t i = 0; i < lines.size() - 2; ++i) {
    const int t = lines[i][1] - '0';
    ASSERT_EQ(lines[i], "t" + std::to_string(t) + " " + std::to_string(next[t]));
    ++next[t];
  }
  EXPECT_EQ(lines[lines.size() - 2], "03/14/26 09:05:07 - Closing Log");
  EXPECT_EQ(lines.back(), "");
  // After the close nothing more is written.
  _log.writeLogStr("too late\n");
  // A second close is allowed and adds no further closing lines.
  _log.closeLogWithFlush(false);
  EXPECT_EQ(Lines(voro_test::ReadFile(fileFor(date(2026, 3, 14)))).size(), lines.size());
}

TEST_F(RotatingLogTest, ConsoleOnlyOpensNoFile) {
  _log.setConsoleOnly();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(_log.setup(logDir(), "job7"));
  _log.printToLog_str("INFO: to the terminal\n");
  _log.closeLogWithFlush(false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("03/14/26 09:05:07 - INFO: to the terminal\n"), std::string::npos) << out;
  // The path is the one the log would have used, so its absence shows that console mode skips the
  // file rather than writing to both.
  EXPECT_FALSE(std::filesystem::exists(fileFor(date(2026, 3, 14))));
}

// The folder removed under the running log (a clean-up that went too far):
// the next batch makes the folder and the file again and goes on there,
// never into the removed file.
TEST_F(RotatingLogTest, AFolderRemovedWhileRunningIsMadeAgain) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(_log.setup(logDir(), "job7"));
  _log.writeToLog(false, std::string("before\n"));
  // The first message must be written before the folder goes, so that the log really has a file
  // open when it is removed. That message is lost with the file and is not expected in the new
  // one.
  _log.waitUntilWritten();
  // On POSIX systems a removed file that is still open goes on accepting writes without an error.
  // The log therefore can't rely on a failed write to notice, and has to check that the file is
  // still there.
  std::filesystem::remove_all(logDir());
  _log.writeToLog(false, std::string("after one\n"));
  _log.writeToLog(false, std::string("after two\n"));
  _log.closeLogWithFlush(false);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(voro_test::ReadFile(fileFor(date(2026, 3, 14))), "after one\nafter two\n\n");
  EXPECT_EQ(out, "Created new directory " + logDir() + " for logging\nlog file " + fileFor(date(2026, 3, 14)) +
                     " was removed; making it again\nCreated new directory " + logDir() + " for logging\n");
}

// A full disk (/dev/full in place of the day's file): said once on standard
// error however many batches fail; once the file takes writes again, the
// lost messages are counted on a line of their own before the next ones.
TEST_F(RotatingLogTest, AFullDiskIsSaidOnceAndTheLossCountedWhenRoomComesBack) {
  // The writer thread reads the flag while the test changes it, hence the atomic. The opener
  // shares ownership, so the flag lives as long as the log may call it.
  auto full = std::make_shared<std::atomic<bool>>(true);
  _log.setFileOpener([full](const std::string& name) {
    // Opening /dev/full succeeds and each write to it fails with "No space left on device", so the
    // failure arises in writing and not in opening.
    if (*full) return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    return ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  });
  testing::internal::CaptureStderr();
  ASSERT_TRUE(_log.setup(logDir(), "job7"));
  for (int i = 0; i < 3; ++i) {
    _log.writeToLog(false, "lost " + std::to_string(i) + "\n");
    // Waiting after each message makes three failing batches, yet a single error line is expected.
    _log.waitUntilWritten();
  }
  *full = false;
  // The log still has /dev/full open at this point. This message can reach the named file only if
  // the log calls the opener again.
  _log.writeToLog(false, std::string("kept\n"));
  _log.closeLogWithFlush(false);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string name = fileFor(date(2026, 3, 14));
  EXPECT_EQ(err, "Log: cannot write to " + name +
                     " (No space left on device); messages are lost until it can be written again\nLog: " + name +
                     " is written again; 3 messages were lost\n");
  EXPECT_EQ(voro_test::ReadFile(name),
            "Log: 3 messages could not be written to this file (No space left on device)\nkept\n\n");
}

// The day's file replaced by a folder while the log runs (a folder keeps
// even root from opening it, where permissions would not): said once, the
// batches go to standard output meanwhile, and once the folder is gone the
// file is made again and used, after a line counting what is not in it.
TEST_F(RotatingLogTest, AFileThatCannotBeOpenedIsTriedAgainAndUsedOnceItCanBe) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(_log.setup(logDir(), "job7"));
  _log.writeToLog(false, std::string("before\n"));
  _log.waitUntilWritten();
  const std::string name = fileFor(date(2026, 3, 14));
  ASSERT_EQ(::unlink(name.c_str()), 0);
  // Opening a folder for writing fails with "Is a directory", the reason that both standard error
  // and the later line in the file quote.
  ASSERT_EQ(::mkdir(name.c_str(), 0750), 0);
  for (const char* text : {"meanwhile one\n", "meanwhile two\n", "meanwhile three\n"}) {
    _log.writeToLog(false, std::string(text));
    _log.waitUntilWritten();
  }
  ASSERT_EQ(::rmdir(name.c_str()), 0);
  // This batch finds the name free, makes the file and puts the count first. The three messages
  // counted are the ones sent to standard output; "before" went with the unlinked file and is not
  // among them. The closing newline goes to the file too, so standard output ends at "meanwhile
  // three".
  _log.writeToLog(false, std::string("after\n"));
  _log.closeLogWithFlush(false);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Created new directory " + logDir() + " for logging\nlog file " + name +
                     " was removed; making it again\nproblem opening log file " + name +
                     "\nmeanwhile one\nmeanwhile two\nmeanwhile three\n");
  EXPECT_EQ(err, "log file open: Is a directory\nLog: " + name + " is written again; 3 messages went to standard output\n");
  EXPECT_EQ(voro_test::ReadFile(name), "Log: 3 messages could not be written to this file (Is a directory)\nafter\n\n");
}

}  // namespace
