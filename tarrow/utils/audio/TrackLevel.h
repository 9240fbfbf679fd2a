#pragma once
// Questions about one channel's audio level history, for the pipeline's
// volume gate: how loud the channel was at a time or over a span, when it
// became active, and which recognised words were really spoken on it.
//
// A span is sampled in 50 ms steps from its start while the step is not after
// its end. A span with an unset bound, or one that ends before it starts, has
// no steps. Used on one thread at a time (where recogniser results are
// handled); the player it reads must outlive it.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <string>

#include "BlueMixPlayer.h"
#include "WordInfo.h"
#include "WordList.h"

class TrackLevel {
 public:
  using ptime = boost::posix_time::ptime;

  static constexpr long _kStepMillis = 50;

  explicit TrackLevel(BlueMixPlayer* player);

  void setSpeakerLabel(std::string label) { _speakerLabel = std::move(label); }
  void setMinActiveLevel(double level) { _kMinActiveLevel = level; }

  [[nodiscard]] double getLevelAt(ptime t) const;
  // A level strictly above the threshold is active.
  [[nodiscard]] bool isActiveAt(ptime t) const;
  // Also true when only the end itself is active.
  [[nodiscard]] bool isActiveBetween(ptime start, ptime end) const;
  [[nodiscard]] double peakLevelBetween(ptime start, ptime end) const;
  // The first step of the highest level; `start` when every step is silent.
  [[nodiscard]] ptime peakTimeBetween(ptime start, ptime end) const;
  // 0.0 for a span without steps.
  [[nodiscard]] double avgLevelBetween(ptime start, ptime end) const;
  // The first active step, else `end` when that is active, else not_a_date_time.
  [[nodiscard]] ptime becomesActiveAt(ptime start, ptime end) const;
  [[nodiscard]] ptime becomesActiveAt(ptime start) const;

  // Over the word's times; 0.0 (or not_a_date_time) for an untimed word.
  [[nodiscard]] double avgWordLevel(WordInfo& word) const;
  [[nodiscard]] double peakWordLevel(WordInfo& word) const;
  [[nodiscard]] ptime peakWordTime(WordInfo& word) const;

  // A timed word that is not bare punctuation, active somewhere in its span.
  // Stores the word's peak level in it on the way.
  bool isSpokenWord(WordInfo& word);
  // The spoken words of `words`, shared, in order; the list is this track's
  // own and is refilled by the next call.
  WordList& getSpokenWords(WordList& words);

 private:
  template <typename Visit>
  static void forEachStep(ptime start, ptime end, Visit visit);

  WordList _aSpokenWords;
  std::string _speakerLabel;
  double _kMinActiveLevel = 400.0;
  BlueMixPlayer* _pBlueMixPlayer;
};
