#pragma once
// The streaming recogniser's timing rules, apart from its sockets: the
// connection policy's rules for this service, what an audio chunk does in
// each connection state, and what the result-gap timer does when it fires.
// Pure; the recogniser calls them under its lock.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "AsrConnectionPolicy.h"

enum class amzws_status_type {
  AMZWS_IDLE = 0,        // no connection; the next audio chunk may start one
  AMZWS_CONNECTING = 1,  // a connection is being opened
  AMZWS_CONNECTED = 2,   // open; audio flows
};

[[nodiscard]] const char* amzwsStatusName(amzws_status_type status);

enum class AmzAudioAction {
  kSend,          // frame the chunk and send it
  kConnect,       // drop the chunk, start a connection
  kRestartStuck,  // drop the chunk, replace a connection that never opened
  kDrop,          // drop the chunk
};

// The shared spacing (1 s after a failed attempt, doubling to 30 s, until a
// stream is healthy); a failed send holds the next attempt off too. An
// attempt that has not opened after 30 s is replaced. The third refusal
// that waiting cannot mend in a row ends the job; an answer of another
// kind starts the count over.
[[nodiscard]] AsrConnectionPolicy::Rules amazonConnectionRules();

[[nodiscard]] AmzAudioAction decideAmzAudioAction(amzws_status_type status, const AsrConnectionPolicy& policy,
                                                  const boost::posix_time::ptime& now);

struct AmzGapDecision {
  bool redeliverLastPartial = false;
  bool refreshConnection = false;
  long secondsSinceResult = 0;  // of audio, when there was a result
};

// `lastResult` is the audio clock at the last usable result of the
// connection (unset: none yet).
[[nodiscard]] AmzGapDecision decideAmzResultGap(const boost::posix_time::ptime& lastResult, bool lastResultFinal,
                                                const boost::posix_time::ptime& audioClock);

// The result-gap timer's period.
inline const boost::posix_time::time_duration kAmzResultGapPeriod = boost::posix_time::seconds(5);
// Audio without a result after which a connection that gave results is replaced.
inline const boost::posix_time::time_duration kAmzResultGapLimit = boost::posix_time::seconds(60);
