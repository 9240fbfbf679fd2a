// The recognisers' one connection policy, by itself: spacing of attempts,
// its start over after a healthy session only, refusals that end the job,
// the rules a service may add to those, and the liveness watch.
#include "AsrConnectionPolicy.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <utility>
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

// How a session ends decides the next attempt: only one that lasted with
// audio flowing starts the spacing over; every other end waits, from the
// end, 1 s doubling to 30 s.
TEST(AsrConnectionPolicyTest, OnlyAHealthySessionStartsTheSpacingOver) {
  enum class Step { kAttempt, kSession, kAudio, kResults, kEnd };
  struct Case {
    const char* name;
    std::vector<std::pair<Step, long>> steps;  // each at kT0 plus that many ms
    long firstAllowedAt;                        // ms after kT0
    unsigned failedInARow;
  };
  using S = Step;
  const Case kCases[] = {
      {"refused at once: 1 s from the end", {{S::kAttempt, 0}, {S::kEnd, 50}}, 1050, 1},
      {"opened, then closed at once", {{S::kAttempt, 0}, {S::kSession, 100}, {S::kEnd, 150}}, 1150, 1},
      {"took audio, then an error after 5 s",
       {{S::kAttempt, 0}, {S::kSession, 100}, {S::kAudio, 200}, {S::kAudio, 5000}, {S::kEnd, 5100}}, 6100, 1},
      {"one result, then a close",
       {{S::kAttempt, 0}, {S::kSession, 100}, {S::kAudio, 200}, {S::kResults, 900}, {S::kEnd, 1000}}, 2000, 1},
      {"results alone do not make it healthy",
       {{S::kAttempt, 0}, {S::kSession, 100}, {S::kResults, 20000}, {S::kEnd, 20100}}, 0, 0},
      {"ten seconds of audio make it healthy: the next at once",
       {{S::kAttempt, 0}, {S::kSession, 100}, {S::kAudio, 200}, {S::kAudio, 10100}, {S::kEnd, 10200}}, 10200, 0},
      {"silence for minutes is still audio",
       {{S::kAttempt, 0}, {S::kSession, 100}, {S::kAudio, 180000}, {S::kEnd, 180100}}, 180100, 0},
      {"audio before the session counts for nothing",
       {{S::kAttempt, 0}, {S::kAudio, 9000}, {S::kSession, 9100}, {S::kAudio, 9200}, {S::kEnd, 9300}}, 10300, 1},
      {"the second failure waits 2 s",
       {{S::kAttempt, 0}, {S::kEnd, 50}, {S::kAttempt, 1050}, {S::kSession, 1100}, {S::kEnd, 3000}}, 5000, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AsrConnectionPolicy policy;
    long last = 0;
    for (const auto& [step, at] : c.steps) {
      const ptime t = kT0 + milliseconds(at);
      last = at;
      switch (step) {
        case S::kAttempt:
          policy.attemptStarted(t);
          break;
        case S::kSession:
          policy.sessionStarted(t);
          break;
        case S::kAudio:
          policy.audioSent(t);
          break;
        case S::kResults:
          policy.resultsDelivered(t);
          break;
        case S::kEnd:
          policy.connectionEnded(t);
          break;
      }
    }
    if (c.firstAllowedAt == 0) {
      // Results for 20 s with no audio sent: the case checks only that the
      // session did not turn healthy.
      EXPECT_FALSE(policy.mayAttempt(kT0 + milliseconds(last)));
      continue;
    }
    if (c.firstAllowedAt > last) {
      EXPECT_FALSE(policy.mayAttempt(kT0 + milliseconds(c.firstAllowedAt - 1)));
    }
    EXPECT_TRUE(policy.mayAttempt(kT0 + milliseconds(c.firstAllowedAt)));
    EXPECT_EQ(policy.failedInARow(), c.failedInARow);
  }
}

TEST(AsrConnectionPolicyTest, AHealthySessionStartsTheDoublingOverAndEndsTheFailingRun) {
  AsrConnectionPolicy policy;
  ptime t = kT0;
  for (int i = 0; i < 6; ++i) {
    policy.attemptStarted(t);
    policy.connectionEnded(t + milliseconds(10));
    t = policy.notBefore();
  }
  EXPECT_EQ(policy.nextDelay(), seconds(30));
  EXPECT_EQ(policy.failedInARow(), 6u);
  EXPECT_EQ(policy.failingSince(), kT0);
  policy.attemptStarted(t);
  policy.sessionStarted(t);
  policy.audioSent(t + seconds(10));
  EXPECT_TRUE(policy.sessionHealthy());
  EXPECT_EQ(policy.failedInARow(), 0u);
  EXPECT_TRUE(policy.failingSince().is_special());
  const ptime end = t + seconds(600);
  policy.connectionEnded(end);
  EXPECT_TRUE(policy.mayAttempt(end));
  policy.attemptStarted(end);
  policy.connectionEnded(end);
  EXPECT_FALSE(policy.mayAttempt(end + milliseconds(999)));
  EXPECT_TRUE(policy.mayAttempt(end + seconds(1)));
}

TEST(AsrConnectionPolicyTest, ThreeRefusalsInARowEndTheJobAndAnAcceptedSessionStartsTheCountOver) {
  AsrConnectionPolicy policy;
  EXPECT_FALSE(policy.jobRefused());
  EXPECT_FALSE(policy.jobRefused());
  policy.sessionStarted(kT0);
  EXPECT_EQ(policy.refusalsInARow(), 0);
  EXPECT_FALSE(policy.jobRefused());
  EXPECT_FALSE(policy.jobRefused());
  EXPECT_FALSE(policy.jobEnded());
  EXPECT_TRUE(policy.jobRefused());
  EXPECT_TRUE(policy.jobEnded());
  EXPECT_FALSE(policy.mayAttempt(kT0 + seconds(3600))) << "no attempt after the job ended";
}

// What a service's rules change: a fixed pause, a refusal of another kind
// starting the count over, and a failed send holding the next attempt off.
TEST(AsrConnectionPolicyTest, RulesAServiceMayAdd) {
  enum class Rule { kNone, kOtherRefusalRestartsCount };
  enum class Step { kAttempt, kRefused, kRefusedOtherwise, kHoldOff };
  struct Case {
    const char* name;
    Rule rule;
    std::vector<std::pair<Step, long>> steps;  // each at kT0 plus that many ms
    long checkedAt;                             // ms after kT0
    bool mayAttempt;
    bool jobEnded;
  };
  using S = Step;
  const Case kCases[] = {
      {"a fixed pause: still 5 s after the third attempt", Rule::kNone,
       {{S::kAttempt, 0}, {S::kAttempt, 5000}, {S::kAttempt, 10000}}, 14999, false, false},
      {"a fixed pause: 5 s after it", Rule::kNone,
       {{S::kAttempt, 0}, {S::kAttempt, 5000}, {S::kAttempt, 10000}}, 15000, true, false},
      {"a failed send holds the next attempt off", Rule::kNone, {{S::kAttempt, 0}, {S::kHoldOff, 60000}}, 64999,
       false, false},
      {"for the spacing, from the failure", Rule::kNone, {{S::kAttempt, 0}, {S::kHoldOff, 60000}}, 65000, true,
       false},
      {"a hold-off never brings an attempt forward", Rule::kNone, {{S::kAttempt, 0}, {S::kHoldOff, 0}}, 4999, false,
       false},
      {"another refusal counts for nothing by default", Rule::kNone,
       {{S::kRefused, 0}, {S::kRefused, 0}, {S::kRefusedOtherwise, 0}, {S::kRefused, 0}}, 0, false, true},
      {"with the rule another refusal starts the count over", Rule::kOtherRefusalRestartsCount,
       {{S::kRefused, 0}, {S::kRefused, 0}, {S::kRefusedOtherwise, 0}, {S::kRefused, 0}, {S::kRefused, 0}}, 0, true,
       false},
      {"but not once the job ended", Rule::kOtherRefusalRestartsCount,
       {{S::kRefused, 0}, {S::kRefused, 0}, {S::kRefused, 0}, {S::kRefusedOtherwise, 0}}, 0, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AsrConnectionPolicy::Rules rules;
    rules.firstDelay = seconds(5);
    rules.maxDelay = seconds(5);
    rules.otherRefusalRestartsCount = c.rule == Rule::kOtherRefusalRestartsCount;
    AsrConnectionPolicy policy(rules);
    for (const auto& [step, at] : c.steps) {
      const ptime t = kT0 + milliseconds(at);
      switch (step) {
        case S::kAttempt:
          policy.attemptStarted(t);
          break;
        case S::kRefused:
          (void)policy.jobRefused();
          break;
        case S::kRefusedOtherwise:
          policy.refusedOtherwise();
          break;
        case S::kHoldOff:
          policy.holdOff(t);
          break;
      }
    }
    EXPECT_EQ(policy.mayAttempt(kT0 + milliseconds(c.checkedAt)), c.mayAttempt);
    EXPECT_EQ(policy.jobEnded(), c.jobEnded);
  }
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
    if (c.sessionStarted) {
      EXPECT_EQ(policy.checkLiveness(now + seconds(40)), L::kFine) << "a reply rests the watch";
    }
    policy.connectionEnded(now);
    EXPECT_EQ(policy.checkLiveness(now + seconds(300)), L::kFine) << "no connection, nothing to watch";
  }
}

}  // namespace
