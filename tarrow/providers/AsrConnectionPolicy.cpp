#include "AsrConnectionPolicy.h"

#include <algorithm>

void AsrConnectionPolicy::setRules(Rules rules) {
  _rules = rules;
  _tdDelay = rules.firstDelay;
}

bool AsrConnectionPolicy::mayAttempt(ptime now) const {
  if (_bJobEnded) return false;
  return _ptNotBefore.is_special() || now >= _ptNotBefore;
}

void AsrConnectionPolicy::attemptStarted(ptime now) {
  ++_nAttempts;
  _ptNotBefore = now + _tdDelay;
  _tdDelay = std::min(_tdDelay * 2, _rules.maxDelay);
  _ptAttempt = now;
  _bSessionStarted = false;
  _ptAudioSinceReply = ptime();
}

void AsrConnectionPolicy::sessionStarted(ptime now) {
  _bSessionStarted = true;
  _nRefusals = 0;
  _ptAudioSinceReply = ptime();
  if (_rules.sessionRestartsSpacing) _restartSpacing();
  (void)now;
}

void AsrConnectionPolicy::replyReceived(ptime now) {
  (void)now;
  _ptAudioSinceReply = ptime();
}

void AsrConnectionPolicy::resultsDelivered(ptime now) {
  replyReceived(now);
  _restartSpacing();
  _nRefusals = 0;
}

void AsrConnectionPolicy::_restartSpacing() {
  _tdDelay = _rules.firstDelay;
  _ptNotBefore = ptime();
}

void AsrConnectionPolicy::audioSent(ptime now) {
  if (_ptAudioSinceReply.is_special()) _ptAudioSinceReply = now;
  if (_rules.audioRestartsSpacing) _restartSpacing();
}

void AsrConnectionPolicy::holdOff(ptime now) {
  const ptime until = now + _tdDelay;
  if (_ptNotBefore.is_special() || until > _ptNotBefore) _ptNotBefore = until;
}

void AsrConnectionPolicy::connectionEnded() {
  _ptAttempt = ptime();
  _bSessionStarted = false;
  _ptAudioSinceReply = ptime();
}

bool AsrConnectionPolicy::credentialsRefused() {
  if (++_nRefusals >= _rules.authRefusalLimit) _bJobEnded = true;
  return _bJobEnded;
}

void AsrConnectionPolicy::refusedOtherwise() {
  if (_rules.otherRefusalRestartsCount && !_bJobEnded) _nRefusals = 0;
}

AsrConnectionPolicy::Liveness AsrConnectionPolicy::checkLiveness(ptime now) const {
  if (_ptAttempt.is_special() || now.is_special()) return Liveness::kFine;
  if (!_bSessionStarted) {
    return now - _ptAttempt > _rules.startAnswerLimit ? Liveness::kStartUnanswered : Liveness::kFine;
  }
  if (!_ptAudioSinceReply.is_special() && now - _ptAudioSinceReply > _rules.audioWithoutReplyLimit) {
    return Liveness::kNoReply;
  }
  return Liveness::kFine;
}
