#pragma once
// When a recogniser may try its service again, and when it should stop
// trying. Every WebSocket recogniser keeps one (AsrWebSocket) and asks it
// before each attempt:
//
// - Attempts are spaced: after an attempt begins the next waits
//   firstDelay, then twice that, up to maxDelay (firstDelay = maxDelay is a
//   fixed pause). Once a connection has delivered results the spacing
//   starts over, and the next attempt may begin at once; with
//   sessionRestartsSpacing already once the service has accepted a session,
//   with audioRestartsSpacing once it has taken audio.
// - A refusal of the credentials (HTTP 401/403, or the service's own code
//   for it) counted authRefusalLimit times in a row ends the job: waiting
//   does not mend a wrong key. The count starts over once the service has
//   accepted a session; with otherRefusalRestartsCount also when it refused
//   an attempt for another reason (busy, say).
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
    int authRefusalLimit = 3;
    bool sessionRestartsSpacing = false;
    bool audioRestartsSpacing = false;
    bool otherRefusalRestartsCount = false;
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
  // The wait after the next attempt.
  [[nodiscard]] time_duration nextDelay() const { return _tdDelay; }
  [[nodiscard]] unsigned attempts() const { return _nAttempts; }

  // The service answered the start (it takes audio now): the credentials
  // count as accepted.
  void sessionStarted(ptime now);
  // A result, or anything else that shows the service is working on the
  // audio, came back.
  void replyReceived(ptime now);
  // Results reached the track: spacing and refusal count start over.
  void resultsDelivered(ptime now);
  // Audio went out on the current connection.
  void audioSent(ptime now);
  // The connection failed in use (a send failed): the next attempt waits
  // nextDelay() from now at the least.
  void holdOff(ptime now);
  // The connection ended; the watch rests until the next attempt.
  void connectionEnded();

  // One refusal of the credentials; true once it ends the job (and on every
  // call after).
  bool credentialsRefused();
  // The service refused an attempt, but not for the credentials.
  void refusedOtherwise();
  [[nodiscard]] bool jobEnded() const { return _bJobEnded; }
  [[nodiscard]] int refusalsInARow() const { return _nRefusals; }

  [[nodiscard]] Liveness checkLiveness(ptime now) const;

 private:
  void _restartSpacing();

  Rules _rules;
  time_duration _tdDelay = _rules.firstDelay;
  ptime _ptNotBefore;
  unsigned _nAttempts = 0;
  int _nRefusals = 0;
  bool _bJobEnded = false;

  // The watch: when the attempt began (unset: none in progress), whether
  // its session started, the first audio after the last reply.
  ptime _ptAttempt;
  bool _bSessionStarted = false;
  ptime _ptAudioSinceReply;
};
