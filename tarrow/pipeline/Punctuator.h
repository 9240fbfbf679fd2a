#pragma once
// Ends sentences in a recogniser track's ready words: where the pause after a
// word is longer than a threshold that shrinks with the talker's speed and
// with the sentence's length, the word gets "." (or "-" after a word that
// cannot end a sentence). A punctuation-only token lends its mark to the word
// before it; rejected words and such tokens are not shown (a token that opens
// a batch is). The first word of each sentence is capitalised.
//
// The last word of a batch is judged again when the next batch brings the
// word after it; the mark it gains then changes the shared record that the
// caption formatter already holds.
//
// One per track, on the thread that delivers the track's results; the
// formatter's forced mark must come on the same thread. No lock.

#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "Sentence.h"
#include "WordInfo.h"
#include "WordList.h"

class Punctuator {
 public:
  // The words the sentence being built keeps at most. A recogniser that
  // sends no punctuation, talking without a pause, never ends a sentence;
  // the oldest words then leave it (and the chain of words it would keep
  // alive from them), else every word captioned stays in memory.
  static constexpr size_t kMaxSentenceWords = 100;

  Punctuator() = default;

  // The batch to show, in order; valid until the next call. Leading words
  // are taken out of `aReadyWords`. Without `aPrematureWords` (null) no pause
  // ends a sentence in this call; with a list, even an empty one, pauses do,
  // and its first word is the look-ahead for the batch's last word.
  WordList& punctuateWords(WordList& aReadyWords, WordList* aPrematureWords);

  // The mark of the last word shown, judged against itself; with `bForce`
  // (the formatter on a speaker change) the word gets "." or "-" whatever its
  // pause. Empty, and nothing changed, before any word was shown.
  std::string insertPunctuation(bool bForce);
  // The mark added to `aPunctuateWord` (empty when none).
  std::string insertPunctuation(WordInfo& aPunctuateWord, WordInfo& aNextWord, bool bForce);

  [[nodiscard]] bool shouldInsertPunctuation(WordInfo& aPunctuateWord, WordInfo& aNextWord);
  [[nodiscard]] bool shouldEndSentence(WordInfo& aPunctuateWord, WordInfo& aNextWord);
  // Milliseconds; stored on the word.
  double getPauseToEndSentence(WordInfo& aWord);
  // Seconds, from the word's speaking rate.
  [[nodiscard]] double getBasePauseToEndSentence(WordInfo& aWord);
  [[nodiscard]] double getPauseBetweenWords(WordInfo& aWord, WordInfo& aNextWord);
  // "-" after a word that cannot end a sentence, "." after any other.
  [[nodiscard]] std::string getPunctuationStr(WordInfo& aLastWord);

  std::string punctuateWord(std::shared_ptr<WordInfo> pWord, WordInfo& aNextWord, bool bForce);
  std::string punctuateWord(std::shared_ptr<WordInfo> pLastWord, WordList& aPrematureWords);
  std::string punctuateWord(bool bForce);
  void addWordToSentence(std::shared_ptr<WordInfo> pWord);

  [[nodiscard]] std::shared_ptr<WordInfo> getLastProcessedWord() const { return _pLastProcessedWord; }
  [[nodiscard]] boost::posix_time::ptime getLastProcessedTime() const { return _ptLastProcessedTime; }
  [[nodiscard]] const Sentence& getCurrentSentence() const { return _aCurrentSentence; }

 private:
  void _checkCompleteSentence();
  void _prepareBatch(WordList& aReadyWords);

  WordList _aPunctuatedWords;
  Sentence _aCurrentSentence;
  bool _useTiming = true;
  std::shared_ptr<WordInfo> _pFirstWord;
  std::shared_ptr<WordInfo> _pLastWord;
  std::shared_ptr<WordInfo> _pPunctuateWord;
  std::shared_ptr<WordInfo> _pLastProcessedWord;
  boost::posix_time::ptime _ptLastProcessedTime;
};
