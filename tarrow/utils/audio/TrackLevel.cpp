/*
 * Answers questions about how loud a channel was over a span of time or during a word. The span
 * methods walk from start to end in fixed steps through forEachStep and look up each instant in
 * the player's level history; the word methods apply them to a word's own times. Times outside the
 * history read as level 0.0, so they count as inactive.
 */
#include "TrackLevel.h"

#include <boost/date_time/posix_time/posix_time.hpp>

TrackLevel::TrackLevel(BlueMixPlayer* player) : _pBlueMixPlayer(player) {}

// Calls visit(t) for each step; visit returns false to stop early.
template <typename Visit>
void TrackLevel::forEachStep(ptime start, ptime end, Visit visit) {
  // An infinite end would keep the loop going for good, so special times visit nothing. An end
  // before the start visits nothing either.
  if (start.is_special() || end.is_special()) return;
  const boost::posix_time::milliseconds step(_kStepMillis);
  for (ptime t = start; t <= end; t += step) {
    if (!visit(t)) return;
  }
}

double TrackLevel::getLevelAt(ptime t) const { return _pBlueMixPlayer->GetLevelHistoryAt(t); }

bool TrackLevel::isActiveAt(ptime t) const { return getLevelAt(t) > _kMinActiveLevel; }

bool TrackLevel::isActiveBetween(ptime start, ptime end) const {
  bool active = false;
  forEachStep(start, end, [&](ptime t) {
    active = isActiveAt(t);
    return !active;
  });
  if (active) return true;
  // The steps may pass over the end: if the step were 50 ms, a span of 120 ms would be sampled at
  // 0, 50 and 100. The end is therefore tested on its own.
  return !start.is_special() && !end.is_special() && end >= start && isActiveAt(end);
}

double TrackLevel::peakLevelBetween(ptime start, ptime end) const {
  double peak = 0.0;
  forEachStep(start, end, [&](ptime t) {
    peak = std::max(peak, getLevelAt(t));
    return true;
  });
  return peak;
}

TrackLevel::ptime TrackLevel::peakTimeBetween(ptime start, ptime end) const {
  double peak = 0.0;
  ptime peakTime = start;
  forEachStep(start, end, [&](ptime t) {
    const double level = getLevelAt(t);
    // The strict comparison keeps the earliest of equal peaks, and leaves the start as the answer
    // when no level is above 0.0.
    if (level > peak) {
      peak = level;
      peakTime = t;
    }
    return true;
  });
  return peakTime;
}

double TrackLevel::avgLevelBetween(ptime start, ptime end) const {
  double sum = 0.0;
  long steps = 0;
  forEachStep(start, end, [&](ptime t) {
    // Steps without history add 0.0 but still count, which lowers the average: levels 300, 0 and
    // 600 give 300.
    sum += getLevelAt(t);
    ++steps;
    return true;
  });
  return steps == 0 ? 0.0 : sum / static_cast<double>(steps);
}

// Finds the first active step, or failing that the end itself if it is active; not_a_date_time
// means no activity was found.
TrackLevel::ptime TrackLevel::becomesActiveAt(ptime start, ptime end) const {
  ptime found(boost::posix_time::not_a_date_time);
  forEachStep(start, end, [&](ptime t) {
    if (!isActiveAt(t)) return true;
    found = t;
    return false;
  });
  if (!found.is_special()) return found;
  if (!start.is_special() && !end.is_special() && end >= start && isActiveAt(end)) return end;
  return ptime(boost::posix_time::not_a_date_time);
}

TrackLevel::ptime TrackLevel::becomesActiveAt(ptime start) const {
  return becomesActiveAt(start, _pBlueMixPlayer->now());
}

double TrackLevel::avgWordLevel(WordInfo& word) const {
  return word.isTimed() ? avgLevelBetween(word.getStart(), word.getEnd()) : 0.0;
}

double TrackLevel::peakWordLevel(WordInfo& word) const {
  return word.isTimed() ? peakLevelBetween(word.getStart(), word.getEnd()) : 0.0;
}

TrackLevel::ptime TrackLevel::peakWordTime(WordInfo& word) const {
  return word.isTimed() ? peakTimeBetween(word.getStart(), word.getEnd()) : ptime(boost::posix_time::not_a_date_time);
}

// Also stores the peak level in the word, whether or not it counts as spoken. Punctuation and
// untimed words are left unchanged.
bool TrackLevel::isSpokenWord(WordInfo& word) {
  if (word.isPunctuation() || !word.isTimed()) return false;
  const bool spoken = isActiveBetween(word.getStart(), word.getEnd());
  word.setLevel(peakLevelBetween(word.getStart(), word.getEnd()));
  return spoken;
}

// The result is a member that is cleared on every call, so a reference from an earlier call then
// shows the new words. Passing that same list back in would empty it before it is read.
WordList& TrackLevel::getSpokenWords(WordList& words) {
  _aSpokenWords.clearWords();
  for (const auto& pWord : words.getWords()) {
    if (isSpokenWord(*pWord)) _aSpokenWords.addWord(pWord);
  }
  return _aSpokenWords;
}
