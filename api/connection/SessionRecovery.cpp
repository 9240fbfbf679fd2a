#include "SessionRecovery.h"

#include <algorithm>

#include "LogPrint.h"

namespace VoroAPI {

SessionRecovery::SessionRecovery() = default;

void SessionRecovery::SetTimer(std::unique_ptr<ReconnectTimer> timer) {
  if (_timer) _timer->Cancel();
  _timer = std::move(timer);
  _bScheduled = false;
  _backoff = ReconnectBackoff([t = _timer.get()] { return t->Now(); }, [t = _timer.get()] { return t->NextJitter(); });
}

const char* SessionRecovery::Name(Phase p) {
  switch (p) {
    case Phase::kIdle:
      return "idle";
    case Phase::kOpening:
      return "opening";
    case Phase::kUp:
      return "up";
    case Phase::kRecovering:
      return "recovering";
  }
  return "?";
}

void SessionRecovery::Enter(Phase to, const char* why) {
  if (to == _phase) return;
  if (!_bQuiet) log->printToLog("DEBUG: session recovery: %s -> %s (%s)\n", Name(_phase), Name(to), why);
  _phase = to;
}

void SessionRecovery::OnOpen() {
  if (_phase == Phase::kRecovering) return;
  _nTicketRefusals = 0;
  _bWasUp = false;
  Enter(Phase::kOpening, "opened");
}

void SessionRecovery::OnRelayAccepted() {
  _nTicketRefusals = 0;
  _bWasUp = true;
  _backoff.OnSessionEstablished();
  Enter(Phase::kUp, "relay accepted the client");
}

void SessionRecovery::OnLoginGranted() {
  _backoff.OnLoginGranted();
  _nLoginRefusals = 0;
  _bGrantedSinceScheduled = true;
}

void SessionRecovery::OnSessionLost(const char* why) {
  if (_phase == Phase::kUp) _backoff.OnSessionLost();
  if (_phase == Phase::kUp || _phase == Phase::kOpening) Enter(Phase::kRecovering, why);
}

void SessionRecovery::OnGiveUp(const char* why) {
  if (_timer) _timer->Cancel();
  _bScheduled = false;
  _nTicketRefusals = 0;
  _nLoginRefusals = 0;
  Enter(Phase::kIdle, why);
}

void SessionRecovery::OnClose() {
  OnGiveUp("closed");
  _bWasUp = false;
  _backoff.Reset();
  _bRestorePending = false;
  _bContinueCaptioning = false;
  _bTriedToContinueCaptioning = false;
}

void SessionRecovery::Schedule(std::function<void()> task) {
  // A timer between attempts: a server that drops every client at once
  // sees them spaced out, and no open ever nests inside another.
  Arm(_backoff.NextDelay(), std::move(task));
}

std::chrono::milliseconds SessionRecovery::ScheduleAfterRefusal(std::function<void()> task) {
  std::chrono::milliseconds delay = kFirstRefusalDelay;
  for (int i = 0; i < _nLoginRefusals && delay < kMaxRefusalDelay; ++i) delay *= 2;
  delay = std::min(delay, kMaxRefusalDelay);
  ++_nLoginRefusals;
  // Clients refused together (a database fault) come back spread out.
  const double share = std::clamp(_timer->NextJitter(), 0.0, 1.0);
  delay += std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(delay.count()) * ReconnectBackoff::kJitterShare * share));
  Arm(delay, std::move(task));
  return delay;
}

void SessionRecovery::Arm(std::chrono::milliseconds delay, std::function<void()> task) {
  log->printToLog("TRACE: next connection attempt in %lld ms\n", static_cast<long long>(delay.count()));
  _bScheduled = true;
  _bGrantedSinceScheduled = false;
  _timer->Arm(delay, [this, delay, task = std::move(task)] {
    _bScheduled = false;
    log->printToLog("TRACE: connection attempt after waiting %lld ms\n", static_cast<long long>(delay.count()));
    task();
  });
}

void SessionRecovery::CancelWait() {
  if (_timer) _timer->Cancel();
  _bScheduled = false;
}

SessionRecovery::Refusal SessionRecovery::OnTicketRefused() {
  if (++_nTicketRefusals < kMaxTicketRefusals) return Refusal::kNextTicket;
  log->printToLog("ERROR: relays refused %d tickets in a row\n", _nTicketRefusals);
  _nTicketRefusals = 0;
  return _phase == Phase::kRecovering && _bWasUp ? Refusal::kBackOff : Refusal::kGiveUp;
}

void SessionRecovery::ArmRestore(const std::string& sAccessCode, bool bCaptioning) {
  _bRestorePending = true;
  _sRestoreAC = sAccessCode;
  _bRestoreCaptioning = bCaptioning;
  _bContinueCaptioning = false;
  _bTriedToContinueCaptioning = false;
}

void SessionRecovery::RestoreDone() {
  _bRestorePending = false;
  _bRestoreCaptioning = false;
}

}  // namespace VoroAPI
