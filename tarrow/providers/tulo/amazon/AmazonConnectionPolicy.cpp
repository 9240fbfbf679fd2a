#include "AmazonConnectionPolicy.h"

const char* amzwsStatusName(amzws_status_type status) {
  switch (status) {
    case amzws_status_type::AMZWS_IDLE:
      return "idle";
    case amzws_status_type::AMZWS_CONNECTING:
      return "connecting";
    case amzws_status_type::AMZWS_CONNECTED:
      return "connected";
  }
  return "unknown";
}

AsrConnectionPolicy::Rules amazonConnectionRules() {
  AsrConnectionPolicy::Rules rules;
  // The shared spacing: a stream the service ends before it is healthy is
  // a failed attempt, however it ended, so a service that ends every
  // stream is not tried again on every chunk.
  rules.otherRefusalRestartsCount = true;
  rules.startAnswerLimit = boost::posix_time::seconds(30);
  return rules;
}

AmzAudioAction decideAmzAudioAction(amzws_status_type status, const AsrConnectionPolicy& policy,
                                    const boost::posix_time::ptime& now) {
  if (policy.jobEnded()) return AmzAudioAction::kDrop;
  switch (status) {
    case amzws_status_type::AMZWS_CONNECTED:
      return AmzAudioAction::kSend;
    case amzws_status_type::AMZWS_IDLE:
      return policy.mayAttempt(now) ? AmzAudioAction::kConnect : AmzAudioAction::kDrop;
    case amzws_status_type::AMZWS_CONNECTING:
      return policy.checkLiveness(now) == AsrConnectionPolicy::Liveness::kStartUnanswered
                 ? AmzAudioAction::kRestartStuck
                 : AmzAudioAction::kDrop;
  }
  return AmzAudioAction::kDrop;
}

AmzGapDecision decideAmzResultGap(const boost::posix_time::ptime& lastResult, bool lastResultFinal,
                                  const boost::posix_time::ptime& audioClock) {
  AmzGapDecision d;
  if (lastResult.is_special()) return d;
  d.redeliverLastPartial = !lastResultFinal;
  if (!audioClock.is_special()) {
    const boost::posix_time::time_duration gap = audioClock - lastResult;
    d.secondsSinceResult = static_cast<long>(gap.total_seconds());
    d.refreshConnection = gap > kAmzResultGapLimit;
  }
  return d;
}
