// The heartbeat thread steps the process's cluster member every 200 ms while
// the main loop reads the member's state on every pass; under
// ThreadSanitizer this shows the two share the member safely. The thread
// ends on its close request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "CS_Group_Member.h"
#include "CastellanHarness.h"
#include "ServerLog.h"
#include "SupervisedThread.h"
#include "ThreadSupervision.h"
#include "WorkerRecords.h"

namespace {

using Clock = SupervisedThread::Clock;
using State = CS_Group_Election;

TEST(HeartbeatThread, StepsTheMemberWhileTheLoopReadsItsStateAndEndsOnRequest) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(setupLogging(true, ""));
  // An address of this test's own, and nothing sent: no other member can hear it.
  CS_Group_Member::SetListenAddress(castellan_test::UniqueLoopbackAddress());
  CS_Group_Member::TEST_DisableNetwork(true);
  heartbeat_thread_args args;
  args.pGroup = CS_Group_Member::GetInstance();
  SupervisedThread thread;
  ASSERT_TRUE(thread.Start("heartbeat_thread", [&args] { heartbeat_thread_func(&args); }));

  // The main loop's side: a state read and its text on every pass.
  bool bSawTakeover = false;
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    const int state = CS_Group_Member::GetState();
    EXPECT_TRUE(state == State::kStartup || state == State::kTakeover) << state;
    bSawTakeover |= state == State::kTakeover;
    EXPECT_FALSE(CS_Group_Member::getStateString().empty());
  }
  args.requestClose = true;
  EXPECT_TRUE(thread.JoinUntil(Clock::now() + std::chrono::seconds(2)));
  closeLog();
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bSawTakeover);
  EXPECT_NE(log.find("Heartbeat thread started"), std::string::npos) << log;
  EXPECT_NE(log.find("Heartbeat thread closing"), std::string::npos) << log;
  EXPECT_EQ(log.find("returned error state"), std::string::npos) << log;
}

}  // namespace
