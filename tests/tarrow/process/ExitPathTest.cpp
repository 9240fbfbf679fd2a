#include "ExitPath.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <memory>
#include <string>
#include <vector>

#include "DroverSocket.h"
#include "ExitCodes.h"
#include "SupervisorStandIn.h"
#include "TarrowGlobals.h"
#include "TarrowTestSupport.h"
#include "TestSupport.h"

namespace {

const boost::posix_time::ptime kNow(boost::gregorian::date(2026, 3, 14), boost::posix_time::time_duration(9, 5, 7));

// An engine object that only records what the exit path asks of it.
class StubEngine : public TarrowEngine {
 public:
  explicit StubEngine(int reenterWith = -1) : _nReenterWith(reenterWith) {}
  bool isActive() override { return false; }
  void shutdown() override { ++shutdowns; }
  void detachAudioPlayers() override {
    rlog.writeLogStr("audio players detached\n");
    if (_nReenterWith >= 0) exit_program_with_status(_nReenterWith);
  }
  int shutdowns = 0;

 private:
  int _nReenterWith;
};

class ExitPathTest : public ::testing::Test {
 protected:
  // The child is forked where the statement runs, so it shares the test's
  // folder; the parent starts no thread of its own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  // In the child: the main log in the test's folder, as start-up sets it up.
  void StartMainLog() {
    rlog.setClock([] { return kNow; });
    rlog.setup(_dir.path(), "exit");
    VoroAPI::SetVoroAPILogPrinter(&rlog);
  }
  std::string MainLog() const {
    return voro_test::ReadFile(RotatingLog::logFileName(_dir.path(), "exit", kNow.date()));
  }

  voro_test::TempDir _dir;
};

TEST_F(ExitPathTest, EndsWithTheKeptStatusAfterWritingEverything) {
  struct Case {
    const char* name;
    std::vector<program_exit_code> requests;
    int status;
  };
  const Case kCases[] = {
      {"nothing asked", {}, 0},
      {"a failure", {FAILURE}, 1},
      {"a deliberate end", {RECOVERY, HIGHEST_PRIORITY_SUCCESS}, 0},
      {"a recovery over a later failure", {RECOVERY, FAILURE}, 100},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::remove(RotatingLog::logFileName(_dir.path(), "exit", kNow.date()).c_str());
    EXPECT_EXIT(
        {
          StartMainLog();
          pTarrow = std::make_unique<StubEngine>();
          for (const auto code : c.requests) ExitCodes::update_exit_code(code);
          VoroAPI::log->printToLog("the last line before the end\n");
          exit_program_now();
        },
        ::testing::ExitedWithCode(c.status), "");
    const std::string log = MainLog();
    const auto last = log.find(" - the last line before the end\n");
    const auto detached = log.find(" - audio players detached\n");
    const auto goodbye = log.find(" - Goodbye!\n");
    const auto closing = log.find(" - Closing Log\n\n");
    ASSERT_NE(last, std::string::npos) << log;
    ASSERT_NE(detached, std::string::npos) << log;
    ASSERT_NE(goodbye, std::string::npos) << log;
    ASSERT_NE(closing, std::string::npos) << log;
    EXPECT_LT(last, detached);
    EXPECT_LT(detached, goodbye);
    EXPECT_LT(goodbye, closing);
  }
}

TEST_F(ExitPathTest, AnExplicitStatusOverridesTheKeptOne) {
  EXPECT_EXIT(
      {
        ExitCodes::update_exit_code(RECOVERY);
        exit_program_with_status(255);
      },
      ::testing::ExitedWithCode(255), "");
}

TEST_F(ExitPathTest, AnExitAskedForDuringTheExitFinishesItWithThatStatus) {
  EXPECT_EXIT(
      {
        StartMainLog();
        pTarrow = std::make_unique<StubEngine>(9);
        exit_program_now();
      },
      ::testing::ExitedWithCode(9), "");
  const std::string log = MainLog();
  EXPECT_NE(log.find(" - audio players detached\n"), std::string::npos) << log;
  EXPECT_EQ(tarrow_test::CountOf(log, " - Goodbye!\n"), 1) << log;
  EXPECT_EQ(tarrow_test::CountOf(log, " - Closing Log\n"), 1) << log;
}

TEST_F(ExitPathTest, CleanupWithAnEngineHandsTheStopToItsShutdown) {
  auto engine = std::make_unique<StubEngine>();
  StubEngine* seen = engine.get();
  pTarrow = std::move(engine);
  testing::internal::CaptureStdout();
  cleanup_and_exit();
  cleanup_and_exit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cleaning up and exiting\ncleaning up and exiting\n");
  EXPECT_EQ(seen->shutdowns, 2);
  pTarrow.reset();
}

TEST_F(ExitPathTest, CleanupWithoutAnEngineEndsAtOnce) {
  EXPECT_EXIT(
      {
        ExitCodes::update_exit_code(FAILURE);
        cleanup_and_exit();
      },
      ::testing::ExitedWithCode(1), "");
}

// Once the status socket is open, every end of the process tells the
// supervisor, once: the exit path sends the SHUTDOWN packet unless the
// engine object's shut-down already did.
TEST_F(ExitPathTest, TheSupervisorHearsOfEveryEndOnce) {
  struct Case {
    const char* name;
    bool engineSent;
    int shutdowns;
  };
  const Case kCases[] = {
      {"an explicit status (the recognisers could not start)", false, 1},
      {"the engine's shut-down told it already", true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string socketPath = _dir.file("drover.sock");
    tarrow_test::SupervisorStandIn supervisor(socketPath);
    EXPECT_EXIT(
        {
          boost::asio::io_context io;
          noteStatusSocketOpened();
          (void)DroverSocket::initDroverIPC("job7", socketPath, io);
          if (c.engineSent) noteShutdownPacketSent();
          exit_program_with_status(255);
        },
        ::testing::ExitedWithCode(255), "");
    supervisor.waitFor("closed");
    EXPECT_EQ(tarrow_test::CountOf(supervisor.seen(), "STARTUP"), 1) << supervisor.seen();
    EXPECT_EQ(tarrow_test::CountOf(supervisor.seen(), "SHUTDOWN"), c.shutdowns) << supervisor.seen();
  }
}

}  // namespace
