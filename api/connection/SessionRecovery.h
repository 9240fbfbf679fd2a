#pragma once
// Everything a session keeps to come back after a loss, in one place: the
// phase of recovery, the single timer it waits on between attempts with its
// back-off, the count of refused tickets, and what a restored session
// rejoins (the access code, and whether it takes caption control again).
//
// Phases: idle (no session wanted: before Open, after Close, after a
// refusal that ends it) -> opening (the application's Open, never up since:
// a failed attempt is reported, and not repeated) -> up (a relay accepted the
// client) -> recovering (a session that was up is down, or an open lost its
// connection-server link: every failed attempt brings the next, until a
// relay accepts the client, the application calls the attempt off, or
// Close; an open that never got up also ends after relays refuse its
// tickets a few times in a row). A refused log-in does not end a recovery:
// the server gives a database fault the same answer as a wrong password, so
// the next attempt waits longer after each refusal in a row. Each change of
// phase is logged once.
//
// Used on the session's I/O thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ReconnectBackoff.h"
#include "ReconnectTimer.h"

namespace VoroAPI {

class SessionRecovery {
 public:
  enum class Phase { kIdle, kOpening, kUp, kRecovering };
  // Refused tickets in a row after which an opening session gives up,
  // rather than asking the connection server for tickets without end.
  static constexpr int kMaxTicketRefusals = 3;
  // The wait after a refused log-in: 2 s, twice as long after each further
  // refusal in a row, at most two minutes (a database back after a blink is
  // found soon, and a wrong password is not tried every few seconds).
  static constexpr std::chrono::milliseconds kFirstRefusalDelay{2000};
  static constexpr std::chrono::milliseconds kMaxRefusalDelay{120000};

  SessionRecovery();

  // Replaces the timer (and the clock of the back-off); nothing stays armed.
  void SetTimer(std::unique_ptr<ReconnectTimer> timer);

  Phase phase() const { return _phase; }
  // Every failed attempt is followed by another.
  bool Recovering() const { return _phase == Phase::kRecovering; }

  // The application opens: a first session, unless one is being recovered.
  void OnOpen();
  // A relay accepted the client.
  void OnRelayAccepted();
  // The connection server granted a log-in or a continuation: the network
  // answers again, so the waits start over.
  void OnLoginGranted();
  // A session that was up, or was being opened, lost what carried it (the
  // relay link; the connection-server link while no relay is in use), or
  // was moved on purpose (a redirect, a logout that reconnects, a refused
  // continuation): from here every failure brings the next attempt.
  void OnSessionLost(const char* why);
  // No further attempt: the server refused, the application called it off.
  void OnGiveUp(const char* why);
  // The application closed the session: nothing waits, nothing is restored.
  void OnClose();

  // Runs task once the back-off's next wait has passed; a waiting task is
  // dropped. The task must check that it is still wanted.
  void Schedule(std::function<void()> task);
  bool Scheduled() const { return _bScheduled; }
  // Like Schedule, after the server refused the log-in; the wait it armed.
  std::chrono::milliseconds ScheduleAfterRefusal(std::function<void()> task);
  // A log-in was granted since the waiting task was armed: the wait belongs
  // to an outage that is over, and a fresh ticket need not sit it out.
  bool GrantedSinceScheduled() const { return _bScheduled && _bGrantedSinceScheduled; }
  // Drops the waiting task, if any.
  void CancelWait();
  enum class Refusal {
    kNextTicket,  // try the next ticket now
    kBackOff,     // too many in a row: wait, then start over with new tickets
    kGiveUp,      // too many in a row before the session was ever up: the open fails
  };
  [[nodiscard]] Refusal OnTicketRefused();

  // ---- what a restored session rejoins
  // Armed by a lost relay link while holding caption control, or by a
  // session the server would not continue.
  void ArmRestore(const std::string& sAccessCode, bool bCaptioning);
  bool RestorePending() const { return _bRestorePending; }
  const std::string& RestoreAccessCode() const { return _sRestoreAC; }
  bool RestoreCaptioning() const { return _bRestoreCaptioning; }
  // The access code (and caption control) is back.
  void RestoreDone();

  // ---- caption control held before a continued log-in found no relay in use
  void SetContinueCaptioning() { _bContinueCaptioning = true; }
  bool ContinueCaptioning() const { return _bContinueCaptioning; }
  bool TriedToContinueCaptioning() const { return _bTriedToContinueCaptioning; }
  void MarkTriedToContinueCaptioning() { _bTriedToContinueCaptioning = true; }
  void ClearTriedToContinueCaptioning() { _bTriedToContinueCaptioning = false; }
  void ContinueCaptioningDone() {
    _bContinueCaptioning = false;
    _bTriedToContinueCaptioning = false;
  }

  // Phases of attempts that only repeat a failure already said are not logged.
  void SetQuiet(bool bQuiet) { _bQuiet = bQuiet; }

 private:
  void Enter(Phase to, const char* why);
  void Arm(std::chrono::milliseconds delay, std::function<void()> task);
  static const char* Name(Phase p);

  Phase _phase = Phase::kIdle;
  std::unique_ptr<ReconnectTimer> _timer;
  ReconnectBackoff _backoff;
  bool _bScheduled = false;
  bool _bGrantedSinceScheduled = false;
  int _nLoginRefusals = 0;  // in a row, since the last granted log-in
  bool _bWasUp = false;  // a relay accepted the client since the application's Open
  int _nTicketRefusals = 0;
  bool _bRestorePending = false;
  std::string _sRestoreAC;
  bool _bRestoreCaptioning = false;
  bool _bContinueCaptioning = false;
  bool _bTriedToContinueCaptioning = false;
  bool _bQuiet = false;
};

}  // namespace VoroAPI
