#pragma once
// When a recogniser may try its service again, and when it should stop
// trying. Every recogniser keeps one and asks it before each attempt:
//
// - A session is healthy once the service has accepted it and audio has
//   gone to it for healthyAfter (silence counts: it is audio). Only a
//   healthy session starts the spacing over; the next attempt after it may
//   begin at once.
// - Every other end (a refusal, a close, an error of any kind, an end the
//   recogniser did not ask for, a time-out) is a failed attempt: the next
//   one waits firstDelay from that end, twice that after the next failure,
//   up to maxDelay. Attempts are also spaced from their starts, so a
//   caller that never says the end still waits.
// - A refusal that waiting cannot mend (the credentials, the model, a
//   parameter) counted jobRefusalLimit times in a row ends the job. An
//   accepted session starts the count over; with otherRefusalRestartsCount
//   so does a refusal of another kind (busy, say).
// - failedInARow() and failingSince() tell a recogniser how long its
//   service has failed, for limits of its own that end the job.
// - The liveness watch: a start the service has not answered within
//   startAnswerLimit, or audio going out for audioWithoutReplyLimit with no
//   result or acknowledgement back, calls for a new connection.
//
// Pure: the caller passes the time and keeps it under its own lock.

#include <boost/date_time/posix_time/posix_time_types.hpp>

class AsrConnectionPolicy {
 public:
  using ptime = boost::posix_time::ptime;
  using time_duration = boost::posix_time::time_duration;

  struct Rules {
    time_duration firstDelay = boost::posix_time::seconds(1);
    time_duration maxDelay = boost::posix_time::seconds(30);
    int jobRefusalLimit = 3;
    bool otherRefusalRestartsCount = false;
    time_duration healthyAfter = boost::posix_time::seconds(10);
    time_duration startAnswerLimit = boost::posix_time::seconds(10);
    time_duration audioWithoutReplyLimit = boost::posix_time::seconds(30);
  };

  enum class Liveness {
    kFine,
    kStartUnanswered,  // the start (or the handshake) went unanswered
    kNoReply,          // audio went out and nothing came back
  };

  AsrConnectionPolicy() = default;
  explicit AsrConnectionPolicy(Rules rules) : _rules(rules), _tdDelay(rules.firstDelay) {}

  [[nodiscard]] const Rules& rules() const { return _rules; }
  void setRules(Rules rules);

  // True when an attempt may begin at `now`.
  [[nodiscard]] bool mayAttempt(ptime now) const;
  // An attempt begins: the next one waits. Starts the start watch.
  void attemptStarted(ptime now);
  // The earliest time of the next attempt; unset when it may begin now.
  [[nodiscard]] ptime notBefore() const { return _ptNotBefore; }
  // The wait after the next failed attempt.
  [[nodiscard]] time_duration nextDelay() const { return _tdDelay; }
  [[nodiscard]] unsigned attempts() const { return _nAttempts; }

  // The service accepted the session (it takes audio now): the refusal
  // count starts over, and the session's time towards health begins.
  void sessionStarted(ptime now);
  // A result, or anything else that shows the service is working on the
  // audio, came back.
  void replyReceived(ptime now);
  // Results reached the track. They alone make no session healthy: a
  // service that answers once and closes would be tried again at once.
  void resultsDelivered(ptime now);
  // Audio went out on the current connection.
  void audioSent(ptime now);
  // The connection failed in use (a send failed): the next attempt waits
  // from now at the least what a failed attempt waits.
  void holdOff(ptime now);
  // The connection ended (for whatever reason); the watch rests until the
  // next attempt. Unless the session was healthy the next attempt waits.
  void connectionEnded(ptime now);

  [[nodiscard]] bool sessionHealthy() const { return _bHealthy; }
  // Attempts since the last healthy session, and when the first of them
  // began (unset: none failed).
  [[nodiscard]] unsigned failedInARow() const { return _nFailedInARow; }
  [[nodiscard]] ptime failingSince() const { return _ptFailingSince; }

  // One refusal that waiting cannot mend; true once it ends the job (and
  // on every call after).
  bool jobRefused();
  // The service refused an attempt, but not for a reason that is ours.
  void refusedOtherwise();
  [[nodiscard]] bool jobEnded() const { return _bJobEnded; }
  [[nodiscard]] int refusalsInARow() const { return _nRefusals; }

  [[nodiscard]] Liveness checkLiveness(ptime now) const;

 private:
  void _restartSpacing();
  void _noteHealth(ptime now);

  Rules _rules;
  time_duration _tdDelay = _rules.firstDelay;
  // The wait that the attempt under way has earned if it fails.
  time_duration _tdFailureDelay = _rules.firstDelay;
  ptime _ptNotBefore;
  unsigned _nAttempts = 0;
  unsigned _nFailedInARow = 0;
  ptime _ptFailingSince;
  int _nRefusals = 0;
  bool _bJobEnded = false;

  // The watch: when the attempt began (unset: none in progress), when its
  // session started (unset: not yet), whether it has turned healthy, the
  // first audio after the last reply.
  ptime _ptAttempt;
  ptime _ptSession;
  bool _bHealthy = false;
  ptime _ptAudioSinceReply;
};
