#pragma once
// An ordered list of shared word records, the unit in which words travel
// through the engine, with the timing questions the pipeline asks of a group
// of words. Copies share the records. No locks.

#include <deque>
#include <memory>
#include <ostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "WordInfo.h"

class WordList {
 public:
  using Words = std::deque<std::shared_ptr<WordInfo>>;

  WordList() = default;
  explicit WordList(Words aWords);
  WordList(const WordList&) = default;
  WordList(WordList&&) = default;
  WordList& operator=(const WordList&) = default;
  WordList& operator=(WordList&&) = default;
  virtual ~WordList() = default;

  [[nodiscard]] Words& getWords() { return _aWords; }
  [[nodiscard]] const Words& getWordsConst() const { return _aWords; }
  void setWords(Words aWords);
  void addWord(std::shared_ptr<WordInfo> pWord);
  void addWord(WordInfo& aWord);  // appends a copy of the record
  void removeFirst();
  void removeLast();
  // Refuses (returns false for) an index outside the list.
  bool erase(int index);
  void clearWords();

  [[nodiscard]] unsigned int size() const;
  [[nodiscard]] bool hasWords() const;
  [[nodiscard]] Words getTimedWords() const;
  [[nodiscard]] unsigned int timedSize() const;
  [[nodiscard]] bool hasTimedWords() const;
  [[nodiscard]] std::shared_ptr<WordInfo> firstWord() const;
  [[nodiscard]] std::shared_ptr<WordInfo> lastWord() const;
  [[nodiscard]] std::shared_ptr<WordInfo> firstTimedWord() const;
  [[nodiscard]] std::shared_ptr<WordInfo> lastTimedWord() const;
  [[nodiscard]] boost::posix_time::ptime getStart() const;
  // With the flag, the last timed word's substitute end when it has one.
  [[nodiscard]] boost::posix_time::ptime getEnd(bool allowNoGoodVeryBadDisgustingMicrosoftFakes) const;
  [[nodiscard]] boost::posix_time::time_duration totalDuration() const;
  // Over every word; 0 for an empty list.
  [[nodiscard]] double averageConfidence() const;
  // Over the timed words; 0 when there is none.
  [[nodiscard]] double averageLevel() const;
  // Bytes on screen: each word's text and mark plus a space.
  [[nodiscard]] unsigned int totalCharacters() const;
  // The first timed word of the highest level above 0; null when none.
  [[nodiscard]] std::shared_ptr<WordInfo> loudestWord() const;
  [[nodiscard]] bool endsInPunctuation() const { return false; }
  [[nodiscard]] bool isEndOfSentence() const { return false; }

 protected:
  Words _aWords;
};

std::ostream& operator<<(std::ostream& os, const WordList& list);
