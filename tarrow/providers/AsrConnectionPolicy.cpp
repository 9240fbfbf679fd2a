/*
 * Decides from the times its caller reports when a new attempt may begin, when refusals end the
 * job and whether a connection has gone quiet. An attempt moves from attemptStarted through
 * sessionStarted and audioSent to connectionEnded, and an unset time marks a stage not reached.
 */
#include "AsrConnectionPolicy.h"

#include <algorithm>

void AsrConnectionPolicy::setRules(Rules rules) {
  _rules = rules;
  _tdDelay = rules.firstDelay;
  _tdFailureDelay = rules.firstDelay;
}

bool AsrConnectionPolicy::mayAttempt(ptime now) const {
  if (_bJobEnded) return false;
  return _ptNotBefore.is_special() || now >= _ptNotBefore;
}

void AsrConnectionPolicy::attemptStarted(ptime now) {
  ++_nAttempts;
  // Counted as failed until it turns healthy.
  ++_nFailedInARow;
  if (_ptFailingSince.is_special()) _ptFailingSince = now;
  // Saved before the doubling, so a failure of this attempt costs its own wait. With the default
  // rules the waits run 1, 2, 4, 8, 16, then 30 seconds.
  _tdFailureDelay = _tdDelay;
  _ptNotBefore = now + _tdDelay;
  _tdDelay = std::min(_tdDelay * 2, _rules.maxDelay);
  _ptAttempt = now;
  _ptSession = ptime();
  _bHealthy = false;
  _ptAudioSinceReply = ptime();
}

void AsrConnectionPolicy::sessionStarted(ptime now) {
  _ptSession = now;
  _nRefusals = 0;
  _ptAudioSinceReply = ptime();
}

void AsrConnectionPolicy::replyReceived(ptime now) {
  (void)now;
  _ptAudioSinceReply = ptime();
}

void AsrConnectionPolicy::resultsDelivered(ptime now) { replyReceived(now); }

// Reached only from audioSent, so a session that sends nothing never turns healthy, however long
// it stays open.
void AsrConnectionPolicy::_noteHealth(ptime now) {
  if (_bHealthy || _ptSession.is_special() || now.is_special()) return;
  if (now - _ptSession < _rules.healthyAfter) return;
  _bHealthy = true;
  _restartSpacing();
  _nRefusals = 0;
  _nFailedInARow = 0;
  _ptFailingSince = ptime();
}

void AsrConnectionPolicy::_restartSpacing() {
  _tdDelay = _rules.firstDelay;
  _tdFailureDelay = _rules.firstDelay;
  _ptNotBefore = ptime();
}

void AsrConnectionPolicy::audioSent(ptime now) {
  // Keeps the first audio since the last reply; moving it with each send would hide a silent
  // service.
  if (_ptAudioSinceReply.is_special()) _ptAudioSinceReply = now;
  _noteHealth(now);
}

void AsrConnectionPolicy::holdOff(ptime now) {
  const ptime until = now + _tdFailureDelay;
  // The wait only ever moves later, never earlier.
  if (_ptNotBefore.is_special() || until > _ptNotBefore) _ptNotBefore = until;
}

void AsrConnectionPolicy::connectionEnded(ptime now) {
  // Clearing _ptAttempt below makes a repeated call add no further wait. A healthy session adds
  // none either, though one set by holdOff stays.
  if (!_ptAttempt.is_special() && !_bHealthy && !now.is_special()) {
    // A session that ended before it was healthy failed: the wait runs
    // from its end, not from its start.
    const ptime until = now + _tdFailureDelay;
    if (_ptNotBefore.is_special() || until > _ptNotBefore) _ptNotBefore = until;
  }
  _ptAttempt = ptime();
  _ptSession = ptime();
  _bHealthy = false;
  _ptAudioSinceReply = ptime();
}

bool AsrConnectionPolicy::jobRefused() {
  // Nothing clears _bJobEnded, so mayAttempt stays false from then on.
  if (++_nRefusals >= _rules.jobRefusalLimit) _bJobEnded = true;
  return _bJobEnded;
}

void AsrConnectionPolicy::refusedOtherwise() {
  if (_rules.otherRefusalRestartsCount && !_bJobEnded) _nRefusals = 0;
}

AsrConnectionPolicy::Liveness AsrConnectionPolicy::checkLiveness(ptime now) const {
  if (_ptAttempt.is_special() || now.is_special()) return Liveness::kFine;
  // Until the session is accepted only the start limit counts; exactly 10 seconds is still fine by
  // default.
  if (_ptSession.is_special()) {
    return now - _ptAttempt > _rules.startAnswerLimit ? Liveness::kStartUnanswered : Liveness::kFine;
  }
  if (!_ptAudioSinceReply.is_special() && now - _ptAudioSinceReply > _rules.audioWithoutReplyLimit) {
    return Liveness::kNoReply;
  }
  return Liveness::kFine;
}
