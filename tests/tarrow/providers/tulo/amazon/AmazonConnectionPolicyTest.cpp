#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "AmazonConnectionPolicy.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

const ptime kT0 = time_from_string("2024-03-01 10:00:00.000");

// The chunk's action by the state and the connection policy under this
// service's rules: what came before is an attempt that began (or a send that
// failed) at kT0, an accepted session, or refusals of the credentials.
TEST(AmazonConnectionPolicyTest, AudioChunkInEachState) {
  enum class Before {
    kNothing,
    kAttempt,
    kSessionEnded,
    kBriefAudioEnded,
    kHealthyEnded,
    kFailedSend,
    kThreeRefusals,
    kRefusalsAroundBusy
  };
  struct Case {
    const char* name;
    amzws_status_type status;
    Before before;
    ptime now;
    AmzAudioAction action;
  };
  using S = amzws_status_type;
  using A = AmzAudioAction;
  const Case kCases[] = {
      {"connected sends", S::AMZWS_CONNECTED, Before::kNothing, kT0, A::kSend},
      {"connected after a failure sends", S::AMZWS_CONNECTED, Before::kAttempt, kT0, A::kSend},
      {"idle, nothing tried: connect at once", S::AMZWS_IDLE, Before::kNothing, kT0, A::kConnect},
      {"idle, 0.999 s after a failure", S::AMZWS_IDLE, Before::kAttempt, kT0 + milliseconds(999), A::kDrop},
      {"idle, 1 s after a failure", S::AMZWS_IDLE, Before::kAttempt, kT0 + seconds(1), A::kConnect},
      {"connecting, 30 s after the attempt", S::AMZWS_CONNECTING, Before::kAttempt, kT0 + seconds(30), A::kDrop},
      {"connecting, 30.001 s after", S::AMZWS_CONNECTING, Before::kAttempt, kT0 + milliseconds(30001),
       A::kRestartStuck},
      {"connecting without a start time", S::AMZWS_CONNECTING, Before::kNothing, kT0 + seconds(100), A::kDrop},
      {"a session that opened and closed waits from its end", S::AMZWS_IDLE, Before::kSessionEnded,
       kT0 + milliseconds(999), A::kDrop},
      {"1 s after that end", S::AMZWS_IDLE, Before::kSessionEnded, kT0 + seconds(1), A::kConnect},
      {"a stream that took audio for 5 s and ended waits", S::AMZWS_IDLE, Before::kBriefAudioEnded,
       kT0 + milliseconds(999), A::kDrop},
      {"a healthy stream's end: at once", S::AMZWS_IDLE, Before::kHealthyEnded, kT0, A::kConnect},
      {"idle, 0.999 s after a failed send", S::AMZWS_IDLE, Before::kFailedSend, kT0 + milliseconds(999), A::kDrop},
      {"idle, 1 s after a failed send", S::AMZWS_IDLE, Before::kFailedSend, kT0 + seconds(1), A::kConnect},
      {"idle after three refusals in a row: never", S::AMZWS_IDLE, Before::kThreeRefusals, kT0 + seconds(3600),
       A::kDrop},
      {"another answer between refusals starts the count over", S::AMZWS_IDLE, Before::kRefusalsAroundBusy,
       kT0 + seconds(1), A::kConnect},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AsrConnectionPolicy policy(amazonConnectionRules());
    switch (c.before) {
      case Before::kNothing:
        break;
      case Before::kAttempt:
        policy.attemptStarted(kT0);
        break;
      case Before::kSessionEnded:
        policy.attemptStarted(kT0 - seconds(60));
        policy.sessionStarted(kT0 - seconds(60));
        policy.connectionEnded(kT0);
        break;
      case Before::kBriefAudioEnded:
        policy.attemptStarted(kT0 - seconds(6));
        policy.sessionStarted(kT0 - seconds(6));
        policy.audioSent(kT0 - seconds(5));
        policy.audioSent(kT0);
        policy.connectionEnded(kT0);
        break;
      case Before::kHealthyEnded:
        policy.attemptStarted(kT0 - seconds(20));
        policy.sessionStarted(kT0 - seconds(20));
        policy.audioSent(kT0 - seconds(5));
        policy.connectionEnded(kT0);
        break;
      case Before::kFailedSend:
        policy.attemptStarted(kT0 - seconds(60));
        policy.sessionStarted(kT0 - seconds(60));
        policy.holdOff(kT0);
        break;
      case Before::kThreeRefusals:
        for (int i = 0; i < 3; ++i) (void)policy.jobRefused();
        break;
      case Before::kRefusalsAroundBusy:
        policy.attemptStarted(kT0);
        (void)policy.jobRefused();
        (void)policy.jobRefused();
        policy.refusedOtherwise();
        (void)policy.jobRefused();
        (void)policy.jobRefused();
        break;
    }
    EXPECT_EQ(decideAmzAudioAction(c.status, policy, c.now), c.action);
  }
}

TEST(AmazonConnectionPolicyTest, ResultGapTimer) {
  struct Case {
    const char* name;
    ptime lastResult;
    bool lastFinal;
    ptime audioClock;
    bool redeliver;
    bool refresh;
  };
  const ptime unset;
  const Case kCases[] = {
      {"no result yet: nothing, however long", unset, false, kT0 + seconds(600), false, false},
      {"partial, 5 s", kT0, false, kT0 + seconds(5), true, false},
      {"final, 5 s", kT0, true, kT0 + seconds(5), false, false},
      {"partial, 60 s", kT0, false, kT0 + seconds(60), true, false},
      {"partial, 60.001 s", kT0, false, kT0 + milliseconds(60001), true, true},
      {"final, 61 s", kT0, true, kT0 + seconds(61), false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AmzGapDecision d = decideAmzResultGap(c.lastResult, c.lastFinal, c.audioClock);
    EXPECT_EQ(d.redeliverLastPartial, c.redeliver);
    EXPECT_EQ(d.refreshConnection, c.refresh);
  }
  EXPECT_EQ(decideAmzResultGap(kT0, true, kT0 + seconds(61)).secondsSinceResult, 61);
}

}  // namespace
