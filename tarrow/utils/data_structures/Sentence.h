#pragma once
// The words of one sentence for the pipeline's punctuation step: capitalises
// its first word, numbers each word's position, refuses words once its last
// word ends the sentence, and measures the pauses between its words.

#include <memory>

#include "WordList.h"

class Sentence : public WordList {
 public:
  Sentence() = default;

  [[nodiscard]] bool isCompleteSentence() const;
  [[nodiscard]] bool isBeginningOfSentence() const;
  bool checkStartOfSentence(WordInfo& aWord);
  [[nodiscard]] bool checkEndOfSentence(WordInfo& aWord) const;
  // False, and the word left alone, when the sentence is already complete.
  bool addWordToSentence(std::shared_ptr<WordInfo> pWord);
  void endSentence();

  [[nodiscard]] unsigned int getPauseCount() const;
  // Sum of the timed words' pauses over getPauseCount(); 0 without a pause.
  [[nodiscard]] double getAvgPauseLength() const;
  [[nodiscard]] double getPauseToEndSentence() const;
  void setMinPauseToEndSentence(double dMinPauseToEndSentence) { _dMinPauseToEndSentence = dMinPauseToEndSentence; }
  [[nodiscard]] double getMinPauseToEndSentence() const { return _dMinPauseToEndSentence; }

 private:
  double _dMinPauseToEndSentence = 0;
};
