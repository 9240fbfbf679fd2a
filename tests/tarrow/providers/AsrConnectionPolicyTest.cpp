// The recognisers' one connection policy, by itself: spacing of attempts,
// its start over after results, refusals of the credentials that end the
// job, and the liveness watch.
#include "AsrConnectionPolicy.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <vector>

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

const ptime kT0 = time_from_string("2026-12-15 09:00:00.000");

TEST(AsrConnectionPolicyTest, AttemptsAreSpacedOneSecondDoublingToThirty) {
  AsrConnectionPolicy policy;
  EXPECT_TRUE(policy.mayAttempt(kT0));
  // Attempting whenever allowed: the gaps double up to 30 s and stay there.
  std::vector<long> gaps;
  ptime last = kT0;
  policy.attemptStarted(kT0);
  for (ptime t = kT0; gaps.size() < 8; t += milliseconds(20)) {
    if (!policy.mayAttempt(t)) continue;
    gaps.push_back((t - last).total_seconds());
    last = t;
    policy.attemptStarted(t);
  }
  EXPECT_EQ(gaps, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(policy.attempts(), 9u);
}

TEST(AsrConnectionPolicyTest, ResultsStartTheSpacingOverAndAllowAnAttemptAtOnce) {
  AsrConnectionPolicy policy;
  for (int i = 0; i < 6; ++i) policy.attemptStarted(kT0 + seconds(100 * i));
  EXPECT_EQ(policy.nextDelay(), seconds(30));
  const ptime t = kT0 + seconds(500) + milliseconds(10);
  EXPECT_FALSE(policy.mayAttempt(t));
  // A session that opened but gave nothing changes nothing.
  policy.sessionStarted(t);
  EXPECT_FALSE(policy.mayAttempt(t));
  policy.resultsDelivered(t);
  EXPECT_TRUE(policy.mayAttempt(t));
  policy.attemptStarted(t);
  EXPECT_FALSE(policy.mayAttempt(t + milliseconds(999)));
  EXPECT_TRUE(policy.mayAttempt(t + seconds(1)));
}

TEST(AsrConnectionPolicyTest, ThreeRefusalsInARowEndTheJobAndAnAcceptedSessionStartsTheCountOver) {
  AsrConnectionPolicy policy;
  EXPECT_FALSE(policy.credentialsRefused());
  EXPECT_FALSE(policy.credentialsRefused());
  policy.sessionStarted(kT0);
  EXPECT_EQ(policy.refusalsInARow(), 0);
  EXPECT_FALSE(policy.credentialsRefused());
  EXPECT_FALSE(policy.credentialsRefused());
  EXPECT_FALSE(policy.jobEnded());
  EXPECT_TRUE(policy.credentialsRefused());
  EXPECT_TRUE(policy.jobEnded());
  EXPECT_FALSE(policy.mayAttempt(kT0 + seconds(3600))) << "no attempt after the job ended";
}

TEST(AsrConnectionPolicyTest, TheLivenessWatch) {
  struct Case {
    const char* name;
    bool sessionStarted;
    long audioFor;    // seconds of audio since the last reply; -1 for none
    long checkedAt;   // seconds after the attempt
    AsrConnectionPolicy::Liveness expected;
  };
  using L = AsrConnectionPolicy::Liveness;
  const Case kCases[] = {
      {"start answered in time", false, -1, 10, L::kFine},
      {"start unanswered", false, -1, 11, L::kStartUnanswered},
      {"session, no audio", true, -1, 300, L::kFine},
      {"audio 30 s without a reply", true, 30, 100, L::kFine},
      {"audio 31 s without a reply", true, 31, 100, L::kNoReply},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AsrConnectionPolicy policy;
    policy.attemptStarted(kT0);
    const ptime now = kT0 + seconds(c.checkedAt);
    if (c.sessionStarted) policy.sessionStarted(kT0 + seconds(1));
    if (c.audioFor >= 0) {
      policy.audioSent(now - seconds(c.audioFor));
      policy.audioSent(now - seconds(1));
    }
    EXPECT_EQ(policy.checkLiveness(now), c.expected);
    policy.replyReceived(now);
    if (c.sessionStarted) EXPECT_EQ(policy.checkLiveness(now + seconds(40)), L::kFine) << "a reply rests the watch";
    policy.connectionEnded();
    EXPECT_EQ(policy.checkLiveness(now + seconds(300)), L::kFine) << "no connection, nothing to watch";
  }
}

}  // namespace
