/*
 * Decides, word by word, where a batch of recognised words gets a full stop, a dash or the
 * recogniser's own mark. Judging a word needs the word after it, so punctuateWords walks one step
 * behind the batch: _pPunctuateWord is judged against the next word, then joins the current
 * sentence and the output list. _pLastProcessedWord carries the last word shown into the next
 * call, where _prepareBatch picks it to be judged again. The sentence's word count lowers the
 * pause threshold, so a word must be judged before it is added.
 */
#include "Punctuator.h"

#include <algorithm>
#include <iterator>

#include "StringUtils.h"

namespace {

// Words after which a sentence cannot end; a pause after one of them is a
// hesitation ("-"), never a full stop. Compared lower-case.
constexpr const char* NO_END_WORDS[] = {
    "i",       "he",      "she",     "we",      "they",     "which",   "my",      "their",   "our",
    "your",    "its",     "or",      "but",     "and",      "because", "as",      "a",       "an",
    "the",     "i'm",     "i'll",    "i'd",     "i've",     "you're",  "you'll",  "you'd",   "you've",
    "he's",    "he'll",   "he'd",    "it's",    "it'll",    "it'd",    "we're",   "we'll",   "we'd",
    "we've",   "they're", "they'll", "they'd",  "they've",  "that's",  "that'll", "that'd",  "who's",
    "who'll",  "who'd",   "what's",  "what're", "what'll",  "what'd",  "where's", "where'll", "where'd",
    "when's",  "when'll", "when'd",  "why's",   "why'll",   "why'd",   "how's",   "how'll",  "here's",
    "there's",
};
// Adding or removing a word stops the build here until the count is changed with it.
static_assert(std::size(NO_END_WORDS) == 64, "the list of words that cannot end a sentence");

// Seconds of pause a sentence's threshold loses per word it already holds.
constexpr double kPauseShrinkPerWord = 0.009;

}  // namespace

WordList& Punctuator::punctuateWords(WordList& aReadyWords, WordList* aPrematureWords) {
  _aPunctuatedWords.clearWords();
  _useTiming = aPrematureWords != nullptr;

  auto& ready = aReadyWords.getWords();
  // Null entries go first, since _prepareBatch and the loop below dereference the words without a
  // test.
  ready.erase(std::remove(ready.begin(), ready.end(), nullptr), ready.end());

  if (aReadyWords.hasWords()) {
    _prepareBatch(aReadyWords);
    // For a first batch A B C, _prepareBatch has already taken A out, so the loop judges A against
    // B and B against C, and leaves C for the code after it.
    for (const std::shared_ptr<WordInfo>& pNextWord : aReadyWords.getWords()) {
      punctuateWord(_pPunctuateWord, *pNextWord, false);
      _pPunctuateWord = pNextWord;
    }
    if (aPrematureWords != nullptr) {
      punctuateWord(_pPunctuateWord, *aPrematureWords);
    } else {
      // Timing is off in this call, so a word compared with itself gains no mark; it only joins
      // the sentence and the output.
      punctuateWord(_pPunctuateWord, *_pPunctuateWord, false);
    }
  }

  // A batch that showed no word leaves the earlier last word in place for the next call to judge
  // again.
  if (_aPunctuatedWords.hasWords()) {
    _pLastProcessedWord = _aPunctuatedWords.lastWord();
    _ptLastProcessedTime = _pLastProcessedWord->getEnd();
  }
  return _aPunctuatedWords;
}

// Picks the word to judge first: the last word shown, judged again now that
// its true next word has come, unless its sentence is over.
void Punctuator::_prepareBatch(WordList& aReadyWords) {
  _pFirstWord = aReadyWords.firstWord();
  _pLastWord = aReadyWords.lastWord();
  _pPunctuateWord = _pLastProcessedWord;

  bool bTookOpeningToken = false;
  if (_pFirstWord->isPunctuation()) {
    addWordToSentence(_pFirstWord);
    _pPunctuateWord = _pFirstWord;
    aReadyWords.removeFirst();
    bTookOpeningToken = true;
  }

  if (!_pLastProcessedWord || _pLastProcessedWord->isEndOfSentence()) {
    _aCurrentSentence.endSentence();
    _checkCompleteSentence();
    if (!bTookOpeningToken) {
      // The batch's first word becomes the one to judge, and leaves the list so that the loop does
      // not meet it as its own next word.
      _pPunctuateWord = _pFirstWord;
      aReadyWords.removeFirst();
    }
  } else if (_aCurrentSentence.hasWords()) {
    // The last word shown goes back in when it is judged again.
    _aCurrentSentence.removeLast();
  }
}

std::string Punctuator::insertPunctuation(bool bForce) {
  if (!_pLastProcessedWord) return "";
  return insertPunctuation(*_pLastProcessedWord, *_pLastProcessedWord, bForce);
}

std::string Punctuator::insertPunctuation(WordInfo& aPunctuateWord, WordInfo& aNextWord, bool bForce) {
  // The test runs first in every case: it stores the word's sentence-end verdict.
  if (!shouldInsertPunctuation(aPunctuateWord, aNextWord) && !bForce) return "";

  std::string mark;
  if (aPunctuateWord.shouldEndSentence()) {
    mark = getPunctuationStr(aPunctuateWord);
  } else if (bForce && _pLastProcessedWord) {
    mark = getPunctuationStr(*_pLastProcessedWord);
  }
  // A punctuation token's own mark wins over the one chosen from the pause: a "?" replaces the "."
  // above.
  if (aNextWord.isPunctuation()) mark = aNextWord.getPunctuation();

  if (!mark.empty()) aPunctuateWord.addPunctuation(mark, mark != "-");
  return mark;
}

bool Punctuator::shouldInsertPunctuation(WordInfo& aPunctuateWord, WordInfo& aNextWord) {
  // Worked out before the tests below can cut it short, so that the verdict is stored on the word
  // even when a token supplies the mark.
  const bool bEndByPause = _useTiming && shouldEndSentence(aPunctuateWord, aNextWord);
  return _aCurrentSentence.hasWords() && !aPunctuateWord.hasPunctuation() &&
         (aNextWord.isPunctuation() || bEndByPause);
}

bool Punctuator::shouldEndSentence(WordInfo& aPunctuateWord, WordInfo& aNextWord) {
  const double gap = getPauseBetweenWords(aPunctuateWord, aNextWord);
  const double threshold = getPauseToEndSentence(aPunctuateWord);
  // After 100 words the threshold has lost 900 ms and may be negative; the test for a gap above
  // zero then keeps words that touch or overlap from ending the sentence.
  const bool bEnd = _aCurrentSentence.hasWords() && gap > 0 && gap > threshold;
  aPunctuateWord.setShouldEndSentence(bEnd);
  return bEnd;
}

double Punctuator::getPauseToEndSentence(WordInfo& aWord) {
  // With a base of 0.8 s and 50 words in the sentence this gives 1000 * (0.8 - 0.45) = 350 ms.
  const double threshold =
      1000.0 * (getBasePauseToEndSentence(aWord) - kPauseShrinkPerWord * _aCurrentSentence.size());
  aWord.setPauseToEndSentence(threshold);
  return threshold;
}

double Punctuator::getBasePauseToEndSentence(WordInfo& aWord) { return ::getBasePauseToEndSentence(aWord); }

double Punctuator::getPauseBetweenWords(WordInfo& aWord, WordInfo& aNextWord) { return aWord.getTimeBetween(aNextWord); }

std::string Punctuator::getPunctuationStr(WordInfo& aLastWord) {
  const std::string lower = StringUtils::toLower(aLastWord.getWord());
  const bool bCannotEnd = std::any_of(std::begin(NO_END_WORDS), std::end(NO_END_WORDS),
                                      [&lower](const char* word) { return lower == word; });
  return bCannotEnd ? "-" : ".";
}

std::string Punctuator::punctuateWord(std::shared_ptr<WordInfo> pWord, WordInfo& aNextWord, bool bForce) {
  if (!pWord->isPunctuation() && !pWord->isRejected()) {
    // Clears a sentence that is already complete, so that its words do not count towards this
    // word's threshold.
    _checkCompleteSentence();
    insertPunctuation(*pWord, aNextWord, bForce);
    addWordToSentence(pWord);
  }
  return pWord->getPunctuation();
}

std::string Punctuator::punctuateWord(std::shared_ptr<WordInfo> pLastWord, WordList& aPrematureWords) {
  const std::shared_ptr<WordInfo> pLookAhead = aPrematureWords.firstWord();
  // Without a look-ahead word the last word stands in as its own next word.
  WordInfo& aNextWord = pLookAhead ? *pLookAhead : *pLastWord;
  return punctuateWord(pLastWord, aNextWord, false);
}

std::string Punctuator::punctuateWord(bool bForce) {
  if (!_pLastProcessedWord) return "";
  return punctuateWord(_pLastProcessedWord, *_pLastProcessedWord, bForce);
}

void Punctuator::addWordToSentence(std::shared_ptr<WordInfo> pWord) {
  _aCurrentSentence.addWordToSentence(pWord);
  while (_aCurrentSentence.size() > kMaxSentenceWords) _aCurrentSentence.removeFirst();
  // The check follows the add: a word that has just been given its full stop closes the sentence,
  // and the next word opens a new one.
  _checkCompleteSentence();
  // The last word shown was output by the call before; it is judged again, not shown again.
  if (pWord != _pLastProcessedWord) _aPunctuatedWords.addWord(pWord);
}

void Punctuator::_checkCompleteSentence() {
  if (_aCurrentSentence.isCompleteSentence()) _aCurrentSentence.clearWords();
}
