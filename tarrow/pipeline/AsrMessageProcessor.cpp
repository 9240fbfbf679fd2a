/*
 * Sorts the words of each recogniser result into ready, premature and expired ones and returns the
 * ready list for captioning. Results can repeat words, so the last word put out and its end time
 * are kept between calls, and words starting before that time are dropped. On the way rejected
 * words, repeated fillers, loose punctuation and spoken web addresses are folded into the word
 * before them. Calls must come in the order of the audio, because each one moves the time point
 * that the next is measured against.
 */
#include "AsrMessageProcessor.h"

#include <algorithm>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "DiagnosticLine.h"
#include "DroverPacket.h"
#include "LogPrint.h"
#include "StringUtils.h"

namespace {

// Lines each result can bring, each kind on its own budget.
DiagnosticLine gDialogGapLine;
DiagnosticLine gManyWordsLine;
DiagnosticLine gLatePunctuationLine;
DiagnosticLine gTrailingStatsLine;
DiagnosticLine gUpdateSizeLine;
DiagnosticLine gClocksLine;

// Fillers that recognisers tend to repeat ("the the"), lower-case.
constexpr const char* kRepeatableFillers[] = {"a",  "i",  "is", "we",      "so", "when", "it's", "for",
                                              "to", "my", "of", "and", "there's", "if",  "the"};

// The joined text is lower-case and can be the first part of another row, which lets joins chain:
// "dot" and "com" give ".com", which with "slash" gives ".com/".
struct WebAddressJoin {
  const char* first;
  const char* second;
  const char* joined;
};

// Spoken web-address parts, compared lower-case.
constexpr WebAddressJoin kWebAddressJoins[] = {
    {"dot", "com", ".com"},
    {".com", "slash", ".com/"},
    {"dot", "org", ".org"},
    {".org", "slash", ".org/"},
};

// One call in this many prints the clocks.
constexpr unsigned kClockPrintOdds = 1000;

// Infinite times count as unset too, not only not_a_date_time.
bool isSet(const boost::posix_time::ptime& t) { return !t.is_special(); }

// Whole milliseconds from `from` to `to`, 0 unless both are set.
long millisBetween(const boost::posix_time::ptime& from, const boost::posix_time::ptime& to) {
  if (!isSet(from) || !isSet(to)) return 0;
  return static_cast<long>((to - from).total_milliseconds());
}

// A negative value converted to unsigned would print as a huge number; -5 prints as 0 instead.
unsigned long nonNegative(long ms) { return ms < 0 ? 0UL : static_cast<unsigned long>(ms); }

// A folded or dropped word hands its end to the word that absorbs it; an
// unknown end would leave that word untimed and let captioned words back in.
void takeEndOf(WordInfo& aWord, const WordInfo& aAbsorbed) {
  if (isSet(aAbsorbed.getEnd())) aWord.setEnd(aAbsorbed.getEnd());
}

}  // namespace

AsrMessageProcessor::AsrMessageProcessor() : _printDice(std::random_device{}()) {}

WordList& AsrMessageProcessor::getReadyWords(AsrMessage& asrMessage) {
  _aMsg = asrMessage;
  // Only final results feed the trailing averages, so interim versions of the same speech do not
  // count again.
  if (asrMessage.isFinal) _setConfidenceStats(asrMessage.aResultWords.size(), asrMessage.dConfidence);
  // The other overload removes entries from the list it is given, so it gets a local one.
  WordList aResultWords = asrMessage.aResultWords;
  ptime ptCurrentAudioTime = asrMessage.ptCurrentAudioTime;
  return getReadyWords(aResultWords, ptCurrentAudioTime);
}

WordList& AsrMessageProcessor::getReadyWords(WordList& aResultWords, ptime& ptCurrentAudioTime) {
  // The returned reference is to _aReadyWords itself, so this call also empties the list a caller
  // kept from the previous one.
  _aPrematureWords.clearWords();
  _aExpiredWords.clearWords();
  _aReadyWords.clearWords();

  // A provider never hands us empty records; should one slip in, it is no word.
  auto& results = aResultWords.getWords();
  // Must come before the two print calls, which already read through the last word's pointer.
  results.erase(std::remove(results.begin(), results.end(), nullptr), results.end());

  _printUpdateSize(aResultWords, ptCurrentAudioTime);
  _printClocksNowAndThen(aResultWords, ptCurrentAudioTime);

  // From here on pPrevWord is either the last word of the previous output or the last entry of
  // _aReadyWords. It is not null inside the loop, because the branch below fills it on the first
  // call.
  std::shared_ptr<WordInfo> pPrevWord = _pLastProcessedWord;
  if (!_pLastProcessedWord && aResultWords.hasWords()) {
    // The track's first word: nothing was captioned before it to compare with.
    pPrevWord = aResultWords.firstWord();
    _aReadyWords.addWord(pPrevWord);
    aResultWords.removeFirst();
  }

  bool bNotedFirstNewWord = false;
  for (const std::shared_ptr<WordInfo>& pWord : aResultWords.getWords()) {
    // Audio events skip both time tests. A late word does not become pPrevWord, so later words
    // still attach to the last word that was kept.
    if (!pWord->isAudioEvent() && wordIsTooLate(*pWord)) {
      _aExpiredWords.addWord(pWord);
      continue;
    }
    if (!bNotedFirstNewWord) {
      bNotedFirstNewWord = true;
      const long behind = millisBetween(_ptLastProcessedTime, pWord->getStart());
      if (isSet(_ptLastProcessedTime) && behind > 2 * _tdMinDelay.total_milliseconds()) {
        gDialogGapLine.print(
            "TAKE NOTE: A word being processed for first time now is a full %lu ms behind the last processed time. "
            "Maybe a dialog gap? %u words in current result, first word after active time: %s\n",
            nonNegative(behind), aResultWords.size(), pWord->getWord().c_str());
      }
    }
    // Tested before rejection and folding, so a word that may still change leaves no mark on the
    // word before it. The time point does not move for it either, so a later result can bring it
    // again.
    if (!pWord->isAudioEvent() && wordIsTooEarly(*pWord, ptCurrentAudioTime)) {
      _aPrematureWords.addWord(pWord);
      continue;
    }
    if (pWord->isRejected()) {
      _foldRejectedWord(*pWord, *pPrevWord);
      continue;
    }
    // The second word is dropped, but its end time passes to the first, so the captioned span
    // still covers both.
    if (isDoubleWord(*pPrevWord, *pWord)) {
      takeEndOf(*pPrevWord, *pWord);
      continue;
    }
    // A word put out by an earlier call is no longer in the ready list and cannot be replaced, so
    // joining is tried only within this call.
    if (pPrevWord != _pLastProcessedWord) {
      const std::shared_ptr<WordInfo> pJoined = _concatenateWords(pPrevWord, pWord);
      // Getting pWord back means no join, pPrevWord means punctuation was added to it, and another
      // pointer is a new web-address word.
      if (pJoined != pWord) {
        if (pJoined != pPrevWord) {
          // A new word stands in the place of the first one, links included.
          const std::shared_ptr<WordInfo> pBefore = pPrevWord->getPrevWord();
          pJoined->setPrevWord(pBefore);
          if (pBefore) pBefore->setNextWord(pJoined);
          pJoined->setWPM(_dCurrentWPM);
        }
        // The last entry is pPrevWord here, so removing it and adding pJoined keeps the list's
        // length, also when both are the same word.
        _aReadyWords.removeLast();
        _aReadyWords.addWord(pJoined);
        // The joined word becomes the previous one, so the next word can extend it.
        pPrevWord = pJoined;
        continue;
      }
    }
    pWord->setPrevWord(pPrevWord);
    pPrevWord->setNextWord(pWord);
    pWord->setWPM(_dCurrentWPM);
    _aReadyWords.addWord(pWord);
    pPrevWord = pWord;
  }

  // With nothing ready, the last word and time stay as they were.
  if (_aReadyWords.hasWords()) {
    _pLastProcessedWord = _aReadyWords.lastWord();
    const std::shared_ptr<WordInfo> pLastTimed = _aReadyWords.lastTimedWord();
    // This end is the limit for the next call's late test. Without a timed word it becomes
    // unknown, and the next call then drops nothing as late.
    _ptLastProcessedTime = pLastTimed ? pLastTimed->getEnd() : ptime(boost::posix_time::not_a_date_time);
  }
  if (_aReadyWords.size() > 8) {
    gManyWordsLine.print("We are outputting a lot of new words from one message: %u\n", _aReadyWords.size());
  }
  return _aReadyWords;
}

// The rejected word leaves; what it said about the sentence stays with the
// word before it.
void AsrMessageProcessor::_foldRejectedWord(WordInfo& aRejectedWord, WordInfo& aPrevWord) {
  // Punctuation already on the previous word gives way only to a sentence end it lacks: after
  // "yes," a rejected "sir." still passes on its full stop, while a rejected "sir," passes on
  // nothing.
  if (aRejectedWord.hasPunctuation()) {
    if (aPrevWord.hasPunctuation()) {
      if (aRejectedWord.isEndOfSentence() && !aPrevWord.isEndOfSentence()) {
        aPrevWord.addPunctuation(aRejectedWord.getPunctuation(), aRejectedWord.isEndOfSentence());
      }
    } else if (!aPrevWord.isAudioEvent()) {
      aPrevWord.addPunctuation(aRejectedWord.getPunctuation(), aRejectedWord.isEndOfSentence());
    }
  }
  takeEndOf(aPrevWord, aRejectedWord);
}

// With the last time at 10.0 s, a word starting at 9.9 is late. One starting at exactly 10.0 is
// not, since words may follow without a gap, but punctuation there is. Unknown times are never
// late.
bool AsrMessageProcessor::wordIsTooLate(WordInfo& aResultWord) {
  if (!isSet(_ptLastProcessedTime) || !isSet(aResultWord.getStart())) return false;
  if (aResultWord.getStart() < _ptLastProcessedTime) return true;
  if (aResultWord.getStart() == _ptLastProcessedTime && aResultWord.isPunctuation()) {
    gLatePunctuationLine.print("Marking punct as too late bc timing is equal to last proc'd time: %s\n",
                               aResultWord.getWord().c_str());
    return true;
  }
  return false;
}

// Final words are never held back. With a delay of 1 s and audio at 10 s, an interim word starting
// at 9.0 s is ready and one at 9.1 s is too early.
bool AsrMessageProcessor::wordIsTooEarly(WordInfo& aResultWord, ptime& ptLatestResultTime) {
  if (aResultWord.isFinal() || !isSet(ptLatestResultTime) || !isSet(aResultWord.getStart())) return false;
  return aResultWord.getStart() > ptLatestResultTime - _tdMinDelay;
}

// Case is ignored, so "The the" is a repeat; "very very" is kept because only the listed fillers
// count.
bool AsrMessageProcessor::isDoubleWord(WordInfo& aFirstWord, WordInfo& aSecondWord) {
  const std::string first = StringUtils::toLower(aFirstWord.getWord());
  if (first != StringUtils::toLower(aSecondWord.getWord())) return false;
  return std::any_of(std::begin(kRepeatableFillers), std::end(kRepeatableFillers),
                     [&first](const char* filler) { return first == filler; });
}

std::shared_ptr<WordInfo> AsrMessageProcessor::_concatenateWords(std::shared_ptr<WordInfo> pFirstWord,
                                                                 std::shared_ptr<WordInfo> pSecondWord) {
  if (pFirstWord == _pLastProcessedWord) return pSecondWord;
  if (pSecondWord->isPunctuation()) {
    pFirstWord->addPunctuation(pSecondWord->getPunctuation(), true);
    takeEndOf(*pFirstWord, *pSecondWord);
    return pFirstWord;
  }
  const std::string first = StringUtils::toLower(pFirstWord->getWord());
  const std::string second = StringUtils::toLower(pSecondWord->getWord());
  for (const WebAddressJoin& join : kWebAddressJoins) {
    if (first == join.first && second == join.second) {
      // The new word spans both parts: 4.0 to 4.3 s and 4.3 to 4.8 s become 4.0 to 4.8 s.
      return std::make_shared<WordInfo>(join.joined, pFirstWord->getStart(), pSecondWord->getEnd(), false);
    }
  }
  return pSecondWord;
}

void AsrMessageProcessor::updateWPM(double wpm) {
  VoroAPI::log->printToLog("DEBUG WPM: %s\n", std::to_string(wpm).c_str());
  // Applies to words put out from now on; earlier ones keep the rate they were given.
  _dCurrentWPM = wpm;
  DroverPacket::create()->wpm(_dCurrentWPM)->avgConf(_fTrailingConfidence)->send();
}

void AsrMessageProcessor::updateWPMForPeriod(double wordsInPeriod, time_duration tdPeriod) {
  const long periodMillis = tdPeriod.is_special() ? 0 : static_cast<long>(tdPeriod.total_milliseconds());
  // Covers special, zero and negative periods, which would give a meaningless rate or divide by
  // zero; the current rate stays.
  if (periodMillis <= 0) {
    VoroAPI::log->printToLog("WARNING: words-per-minute period of %ld ms ignored\n", periodMillis);
    return;
  }
  // 12 words in 5000 ms give 12 * 60000 / 5000 = 144 words per minute.
  updateWPM(wordsInPeriod * 60000.0 / static_cast<double>(periodMillis));
}

void AsrMessageProcessor::_setConfidenceStats(size_t nTotalWords, double dConfidence) {
  // The weights add up to 1, so the average stays within the range of its inputs: 0.80 followed by
  // 0.90 gives 0.728 + 0.081 = 0.809. The word count below follows changes faster: 10 followed by
  // 20 gives 12.
  _fTrailingConfidence = 0.91 * _fTrailingConfidence + 0.09 * dConfidence;
  _fTrailingWordsPerFinal = 0.8 * _fTrailingWordsPerFinal + 0.2 * static_cast<double>(nTotalWords);
  gTrailingStatsLine.print("trailing words per final: %f\tnTotalWords: %ld\n", _fTrailingWordsPerFinal,
                           static_cast<long>(nTotalWords));
  gTrailingStatsLine.print("trailing confidence: %f\tconfidence: %f\n", _fTrailingConfidence, dConfidence);
}

void AsrMessageProcessor::_printUpdateSize(WordList& aResultWords, const ptime& ptCurrentAudioTime) {
  if (!isSet(_ptLastProcessedTime) || !aResultWords.hasWords()) return;
  // An unset end on the last word counts as 0 ms here.
  const long update = millisBetween(_ptLastProcessedTime, aResultWords.lastWord()->getEnd());
  if (update <= _tdMinDelay.total_milliseconds()) return;
  gUpdateSizeLine.print(
      "Currently have an update of %lu ms worth of transcription from last output point, %u total words in result. "
      "The audio time since last output point is %lu ms (audio time is %s)\n",
      nonNegative(update), aResultWords.size(), nonNegative(millisBetween(_ptLastProcessedTime, ptCurrentAudioTime)),
      boost::posix_time::to_simple_string(ptCurrentAudioTime).c_str());
}

void AsrMessageProcessor::_printClocksNowAndThen(WordList& aResultWords, const ptime& ptCurrentAudioTime) {
  // Drawn at random on each call, so the spacing varies and two prints can come close together.
  if (_printDice() % kClockPrintOdds != 0) return;
  const ptime now = boost::posix_time::microsec_clock::local_time();
  std::string line = "Current audio time is " + boost::posix_time::to_simple_string(ptCurrentAudioTime) +
                     "; current wall clock time is " + boost::posix_time::to_simple_string(now) + " (diff is " +
                     std::to_string(millisBetween(ptCurrentAudioTime, now)) + " ms)";
  if (aResultWords.hasWords()) {
    line += "; most recent word result ends at " + boost::posix_time::to_simple_string(aResultWords.lastWord()->getEnd());
  }
  gClocksLine.print("%s\n", line.c_str());
}
