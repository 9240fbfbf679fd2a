/*
 * Covers a list of shared word records and the sentence type that numbers words, capitalises the
 * first and refuses more after its end. Records handed over as shared pointers stay shared between
 * the test, the list and copies of the list, so a later change is seen through all of them. Times
 * and levels come from timed words only, while sizes, character counts and confidence take in
 * every word.
 */
#include "WordList.h"

#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "Sentence.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::not_a_date_time;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

const ptime kT0 = time_from_string("2026-12-15 10:20:00.000");

ptime At(int ms) { return kT0 + milliseconds(ms); }

// Level and confidence default to 0, and a level of 0 never makes a word the loudest.
std::shared_ptr<WordInfo> Timed(const std::string& text, int startMs, int endMs, double level = 0,
                                double confidence = 0) {
  auto w = std::make_shared<WordInfo>(text, At(startMs), At(endMs), true);
  w->setLevel(level);
  w->setConfidence(confidence);
  return w;
}

// Both times stay unset, which keeps the word out of start, end, duration and level results.
std::shared_ptr<WordInfo> Untimed(const std::string& text, double confidence = 0) {
  auto w = std::make_shared<WordInfo>(text);
  w->setConfidence(confidence);
  return w;
}

std::string LogText(const WordList& list) {
  std::ostringstream os;
  os << list;
  return os.str();
}

// Every query must answer on an empty list without touching an element: null pointers, unset
// times, zero averages.
TEST(WordList, EmptyListGivesNeutralResults) {
  WordList list;
  EXPECT_EQ(list.size(), 0u);
  EXPECT_FALSE(list.hasWords());
  EXPECT_FALSE(list.hasTimedWords());
  EXPECT_EQ(list.timedSize(), 0u);
  EXPECT_EQ(list.firstWord(), nullptr);
  EXPECT_EQ(list.lastWord(), nullptr);
  EXPECT_EQ(list.firstTimedWord(), nullptr);
  EXPECT_EQ(list.lastTimedWord(), nullptr);
  EXPECT_TRUE(list.getStart().is_not_a_date_time());
  EXPECT_TRUE(list.getEnd(true).is_not_a_date_time());
  EXPECT_TRUE(list.totalDuration().is_special());
  EXPECT_DOUBLE_EQ(list.averageLevel(), 0);
  EXPECT_DOUBLE_EQ(list.averageConfidence(), 0);  // not NaN
  EXPECT_EQ(list.loudestWord(), nullptr);
  EXPECT_EQ(list.totalCharacters(), 0u);
  EXPECT_EQ(LogText(list), "no words\n");
  // Removing from an empty list does nothing, although popping an empty standard container would
  // be undefined.
  list.removeFirst();
  list.removeLast();
  EXPECT_FALSE(list.erase(0));
  EXPECT_FALSE(list.endsInPunctuation());
  EXPECT_FALSE(list.isEndOfSentence());
}

// Untimed words stand at both ends, so the list has to look past them: start 1000, end 3900,
// duration 2900 ms.
TEST(WordList, TimedWordsDecideTimesAndLevels) {
  WordList list;
  list.addWord(Untimed("so", 0.9));
  list.addWord(Timed("one", 1000, 1400, 0.2, 0.5));
  list.addWord(Timed("two", 1500, 1900, 0.6, 0.7));
  list.addWord(Timed("three", 2000, 3900, 0.6, 0.1));
  list.addWord(Untimed("end", 0.3));

  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(list.timedSize(), 3u);
  EXPECT_EQ(list.firstTimedWord()->getWord(), "one");
  EXPECT_EQ(list.lastTimedWord()->getWord(), "three");
  EXPECT_EQ(list.getStart(), At(1000));
  EXPECT_EQ(list.getEnd(false), At(3900));
  EXPECT_EQ(list.totalDuration(), milliseconds(2900));
  EXPECT_NEAR(list.averageConfidence(), (0.9 + 0.5 + 0.7 + 0.1 + 0.3) / 5, 1e-12);  // every word counts
  // The sum 1.4 is divided by the 3 timed words, about 0.467; dividing by all 5 words would give
  // 0.28.
  EXPECT_NEAR(list.averageLevel(), (0.2 + 0.6 + 0.6) / 3, 1e-12);                  // timed words only
  EXPECT_EQ(list.loudestWord()->getWord(), "two");                                 // first of equals

  // A substitute end counts only when asked for; a word with only a
  // substitute end is not timed.
  list.lastTimedWord()->setFakeEnd(At(4200));
  EXPECT_EQ(list.getEnd(true), At(4200));
  EXPECT_EQ(list.getEnd(false), At(3900));
  // It has a start and a substitute end but no real end, so the list end stays at 4200 and does
  // not move to 5500.
  auto fakeOnly = std::make_shared<WordInfo>("fake");
  fakeOnly->setStart(At(5000));
  fakeOnly->setFakeEnd(At(5500));
  list.addWord(fakeOnly);
  EXPECT_EQ(list.getEnd(true), At(4200));

  // The loudest word must be timed and above 0.
  WordList quiet;
  quiet.addWord(Timed("a", 0, 10));
  auto loudUntimed = Untimed("b");
  loudUntimed->setLevel(9);
  quiet.addWord(loudUntimed);
  EXPECT_EQ(quiet.loudestWord(), nullptr);
}

// Each word counts its text, mark included, plus one space: "hello," and "world." give 7 each. The
// hesitation token is stored as "-" and adds 2, and an empty record adds only its space.
TEST(WordList, CharactersCountMarksAndSpaces) {
  WordList list;
  list.addWord(Untimed("hello,"));
  list.addWord(Untimed("world."));
  EXPECT_EQ(list.totalCharacters(), 14u);
  list.addWord(Untimed("%HESITATION"));
  list.addWord(std::make_shared<WordInfo>());
  EXPECT_EQ(list.totalCharacters(), 14u + 2 + 1);
}

TEST(WordList, SharingCopyingAndErasing) {
  WordInfo record("orig");
  WordList list;
  list.addWord(record);  // a copy
  record.setWord("changed", false);
  EXPECT_EQ(list.firstWord()->getWord(), "orig");

  auto shared = Untimed("shared");
  list.addWord(shared);
  shared->setWord("seen", false);
  EXPECT_EQ(list.lastWord()->getWord(), "seen");

  // The copy has its own sequence of pointers, so the removals below shrink list but not copy, and
  // the move at the end still yields 2 words.
  WordList copy = list;
  EXPECT_EQ(copy.lastWord(), shared);  // copies share records

  list.addWord(Untimed("third"));
  // With 3 words the valid positions are 0 to 2. The size itself and a negative position are
  // refused and leave the list as it was.
  EXPECT_FALSE(list.erase(3));
  EXPECT_FALSE(list.erase(-1));
  EXPECT_TRUE(list.erase(1));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.lastWord()->getWord(), "third");
  list.removeFirst();
  EXPECT_EQ(list.firstWord()->getWord(), "third");
  list.removeLast();
  EXPECT_FALSE(list.hasWords());

  WordList moved(std::move(copy));
  EXPECT_EQ(moved.size(), 2u);
  moved.clearWords();
  EXPECT_EQ(moved.size(), 0u);
}

TEST(WordList, LogText) {
  WordList untimed;
  untimed.addWord(Untimed("hi"));
  untimed.addWord(Untimed("there."));
  // Without timed words, the lines for start, end, duration and loudest are left out. The
  // characters are 3 for "hi" and 7 for "there.", each with its space.
  EXPECT_EQ(LogText(untimed),
            "size    : 2\n"
            "chars   : 10\n"
            "words   :\n"
            "\t\"hi\" *WPM: 120 *end: 650 *#: 0\n"
            "\t\"there.\" *WPM: 120 *end: 650 *#: 0 *punct: . *isEnd: 0\n"
            "hi there. ");

  WordList timed;
  timed.addWord(Timed("a", 1000, 1500, 0.25));
  timed.addWord(Timed("b", 2000, 3900));
  // The duration is cut to whole seconds: 1000 to 3900 is 2900 ms and prints as 2.
  EXPECT_EQ(LogText(timed),
            "start   : 01\n"
            "end     : 03.90\n"
            "duration: 2\n"
            "size    : 2\n"
            "chars   : 4\n"
            "loudest : 0.25\n"
            "words   :\n"
            "\t\"a\": 01-01.50 *WPM: 120 *end: 650 *#: 0 level: 0.25 *final\n"
            "\t\"b\": 02-03.90 *WPM: 120 *end: 650 *#: 0 *final\n"
            "a b ");
}

// Numbering starts at 1, and a word that ends the sentence closes it. A refused word must come
// back unchanged, neither numbered nor capitalised, so that the caller can put it into the next
// sentence.
TEST(Sentence, AddsNumbersAndRefusesAfterItsEnd) {
  Sentence s;
  EXPECT_TRUE(s.isBeginningOfSentence());
  auto first = Untimed("hello");
  auto second = Untimed("world.");
  auto refused = Untimed("again");
  EXPECT_TRUE(s.addWordToSentence(first));
  EXPECT_EQ(first->getWord(), "Hello");
  EXPECT_EQ(first->getWordsInSentence(), 1u);
  EXPECT_FALSE(s.isCompleteSentence());
  EXPECT_TRUE(s.addWordToSentence(second));
  EXPECT_EQ(second->getWord(), "world.");
  EXPECT_EQ(second->getWordsInSentence(), 2u);
  EXPECT_TRUE(s.isCompleteSentence());
  EXPECT_FALSE(s.addWordToSentence(refused));
  EXPECT_EQ(refused->getWord(), "again");
  EXPECT_EQ(refused->getWordsInSentence(), 0u);
  EXPECT_FALSE(refused->isUpper());
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s.checkEndOfSentence(*second));
  EXPECT_FALSE(s.checkStartOfSentence(*refused));

  // The owner empties it and starts the next sentence in the same object.
  s.clearWords();
  // After clearing, the word refused before is the first of a new sentence and so gets its
  // capital.
  EXPECT_TRUE(s.addWordToSentence(refused));
  EXPECT_EQ(refused->getWord(), "Again");
}

// Ending a sentence sets the flag on its last word; with no words there is nothing to flag, and
// the sentence stays incomplete.
TEST(Sentence, EndSentenceOnlyOpensAnOpenSentence) {
  Sentence empty;
  empty.endSentence();
  EXPECT_FALSE(empty.isCompleteSentence());

  Sentence s;
  auto w = Untimed("open");
  EXPECT_TRUE(s.addWordToSentence(w));
  s.endSentence();
  EXPECT_TRUE(w->isEndOfSentence());
  EXPECT_TRUE(s.isCompleteSentence());
}

// Only positive pauses are counted, but the sum includes the overlap: 300 - 50 + 200 = 450 over 2
// pauses gives 225. The untimed word and the unlinked last word add nothing.
TEST(Sentence, PauseStatistics) {
  Sentence s;
  auto a = Timed("a", 0, 100);
  auto b = Timed("b", 400, 500);
  auto c = Timed("c", 450, 600);  // overlaps b
  auto d = Timed("d", 800, 900);
  auto u = Untimed("u");
  a->setNextWord(b);  // 300
  b->setNextWord(c);  // -50
  c->setNextWord(d);  // 200
  for (const auto& w : {a, b, c, u, d}) {
    EXPECT_TRUE(s.addWordToSentence(w));
  }
  EXPECT_EQ(s.getPauseCount(), 2u);
  EXPECT_DOUBLE_EQ(s.getAvgPauseLength(), (300 - 50 + 200) / 2.0);
  EXPECT_DOUBLE_EQ(s.getPauseToEndSentence(), 0);  // incomplete

  // The following word starts 700 ms after d ends at 900. This pause is reported only once the
  // sentence is complete.
  d->setNextWord(Timed("next", 1600, 1700));  // 700
  s.endSentence();
  EXPECT_DOUBLE_EQ(s.getPauseToEndSentence(), 700);

  Sentence noPause;
  EXPECT_TRUE(noPause.addWordToSentence(Timed("x", 0, 10)));
  EXPECT_DOUBLE_EQ(noPause.getAvgPauseLength(), 0);  // not NaN
  noPause.setMinPauseToEndSentence(400);
  EXPECT_DOUBLE_EQ(noPause.getMinPauseToEndSentence(), 400);
}

}  // namespace
