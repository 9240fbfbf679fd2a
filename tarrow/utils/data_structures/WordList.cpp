/*
 * Keeps words in list order and answers questions about their text, timing, confidence and level.
 * A word may lack timing, so the time queries skip untimed words: getStart and getEnd go through
 * firstTimedWord and lastTimedWord, and totalDuration subtracts one result from the other. Those
 * searches follow list order and compare no times, so the span is right only when the words stand
 * in time order. The loops dereference the stored pointers without a check, so a null pointer must
 * not be put in the list.
 */
#include "WordList.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "BoostUtils.h"

WordList::WordList(Words aWords) : _aWords(std::move(aWords)) {}

void WordList::setWords(Words aWords) { _aWords = std::move(aWords); }

void WordList::addWord(std::shared_ptr<WordInfo> pWord) { _aWords.push_back(std::move(pWord)); }

void WordList::addWord(WordInfo& aWord) { _aWords.push_back(std::make_shared<WordInfo>(aWord)); }

void WordList::removeFirst() {
  if (!_aWords.empty()) {
    _aWords.pop_front();
  }
}

void WordList::removeLast() {
  if (!_aWords.empty()) {
    _aWords.pop_back();
  }
}

bool WordList::erase(int index) {
  if (index < 0 || static_cast<size_t>(index) >= _aWords.size()) {
    return false;
  }
  _aWords.erase(_aWords.begin() + index);
  return true;
}

void WordList::clearWords() { _aWords.clear(); }

unsigned int WordList::size() const { return static_cast<unsigned int>(_aWords.size()); }

bool WordList::hasWords() const { return !_aWords.empty(); }

WordList::Words WordList::getTimedWords() const {
  Words timed;
  for (const auto& w : _aWords) {
    if (w->isTimed()) {
      // Copies the pointer, not the record, so a change made through the result also shows in this
      // list.
      timed.push_back(w);
    }
  }
  return timed;
}

unsigned int WordList::timedSize() const { return static_cast<unsigned int>(getTimedWords().size()); }

bool WordList::hasTimedWords() const { return firstTimedWord() != nullptr; }

std::shared_ptr<WordInfo> WordList::firstWord() const { return _aWords.empty() ? nullptr : _aWords.front(); }

std::shared_ptr<WordInfo> WordList::lastWord() const { return _aWords.empty() ? nullptr : _aWords.back(); }

std::shared_ptr<WordInfo> WordList::firstTimedWord() const {
  for (const auto& w : _aWords) {
    if (w->isTimed()) {
      return w;
    }
  }
  return nullptr;
}

std::shared_ptr<WordInfo> WordList::lastTimedWord() const {
  for (auto it = _aWords.rbegin(); it != _aWords.rend(); ++it) {
    if ((*it)->isTimed()) {
      return *it;
    }
  }
  return nullptr;
}

boost::posix_time::ptime WordList::getStart() const {
  const auto w = firstTimedWord();
  return w ? w->getStart() : boost::posix_time::ptime(boost::posix_time::not_a_date_time);
}

boost::posix_time::ptime WordList::getEnd(bool allowNoGoodVeryBadDisgustingMicrosoftFakes) const {
  const auto w = lastTimedWord();
  if (!w) {
    return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  }
  return allowNoGoodVeryBadDisgustingMicrosoftFakes ? w->getEndSpeechmaticsAndMicrosoftFakes() : w->getEnd();
}

// With no timed word both ends are not_a_date_time, and Boost makes their difference
// not_a_date_time too, not zero.
boost::posix_time::time_duration WordList::totalDuration() const { return getEnd(false) - getStart(); }

double WordList::averageConfidence() const {
  if (_aWords.empty()) {
    return 0;
  }
  double sum = 0;
  for (const auto& w : _aWords) {
    sum += w->getConfidence();
  }
  return sum / static_cast<double>(_aWords.size());
}

double WordList::averageLevel() const {
  double sum = 0;
  size_t count = 0;
  for (const auto& w : _aWords) {
    if (w->isTimed()) {
      sum += w->getLevel();
      ++count;
    }
  }
  // Untimed words count in neither the sum nor the divisor: timed levels 2 and 4 beside one
  // untimed word give 6 / 2 = 3.
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

unsigned int WordList::totalCharacters() const {
  unsigned int total = 0;
  for (const auto& w : _aWords) {
    // The added 1 is the space after each word, the last one included: "hi" and "there" give 3 + 6
    // = 9.
    total += static_cast<unsigned int>(w->getWord().size()) + 1;
  }
  return total;
}

std::shared_ptr<WordInfo> WordList::loudestWord() const {
  std::shared_ptr<WordInfo> loudest;
  double level = 0.0;
  for (const auto& w : _aWords) {
    // The strict comparison keeps the earlier word on a tie: for levels 3, 5, 5 the second word
    // wins.
    if (w->isTimed() && w->getLevel() > level) {
      loudest = w;
      level = w->getLevel();
    }
  }
  return loudest;
}

std::ostream& operator<<(std::ostream& os, const WordList& list) {
  if (list.hasTimedWords()) {
    os << "start   : " << BoostUtils::getMicrosecString(list.getStart()) << "\n";
    os << "end     : " << BoostUtils::getMicrosecString(list.getEnd(false)) << "\n";
    // Integer division drops the fraction, so 2750 ms prints as 2.
    os << "duration: " << list.totalDuration().total_milliseconds() / 1000 << "\n";
  }
  if (!list.hasWords()) {
    os << "no words\n";
    return os;
  }
  os << "size    : " << list.size() << "\n";
  os << "chars   : " << list.totalCharacters() << "\n";
  if (const auto loudest = list.loudestWord()) {
    os << "loudest : " << loudest->getLevel() << "\n";
  }
  os << "words   :\n";
  for (const auto& w : list.getWordsConst()) {
    os << "\t" << *w << "\n";
  }
  // A second pass prints the texts alone on one line, with a trailing space and no line feed.
  for (const auto& w : list.getWordsConst()) {
    os << w->getWord() << " ";
  }
  return os;
}
