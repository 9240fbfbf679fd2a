/*
 * Collects words until the last one ends the sentence, capitalising the first and numbering each
 * as it joins, then derives pause figures from the words held.
 */
#include "Sentence.h"

bool Sentence::isCompleteSentence() const { return hasWords() && lastWord()->isEndOfSentence(); }

bool Sentence::isBeginningOfSentence() const { return !hasWords(); }

bool Sentence::checkStartOfSentence(WordInfo& aWord) {
  if (hasWords()) {
    return false;
  }
  aWord.toUppercase();
  return true;
}

bool Sentence::checkEndOfSentence(WordInfo& aWord) const { return hasWords() && aWord.isEndOfSentence(); }

bool Sentence::addWordToSentence(std::shared_ptr<WordInfo> pWord) {
  // Tested before the capital is set, so a refused word stays unchanged.
  if (isCompleteSentence()) {
    return false;
  }
  (void)checkStartOfSentence(*pWord);
  addWord(pWord);
  // Numbered after the append, so the count includes this word.
  pWord->setWordsInSentence(size());
  return true;
}

void Sentence::endSentence() {
  if (hasWords() && !isCompleteSentence()) {
    lastWord()->setEndOfSentence(true);
  }
}

unsigned int Sentence::getPauseCount() const {
  unsigned int count = 0;
  for (const auto& w : _aWords) {
    if (w->isTimed() && w->getPause() > 0) {
      ++count;
    }
  }
  return count;
}

double Sentence::getAvgPauseLength() const {
  const unsigned int count = getPauseCount();
  if (count == 0) {
    return 0;
  }
  double sum = 0;
  for (const auto& w : _aWords) {
    if (w->isTimed()) {
      sum += w->getPause();
    }
  }
  return sum / count;
}

double Sentence::getPauseToEndSentence() const {
  if (!isCompleteSentence()) {
    return 0;
  }
  // The last timed word may come before the closing word, when that one carries no times.
  const auto last = lastTimedWord();
  return last ? last->getPause() : 0;
}
