/*
 * Feeds batches of timed words to a Punctuator and checks which words end up with a full stop, a
 * dash or a capital. A batch is a list of shared words that goes through punctuateWords with an
 * optional look-ahead list, and the marks are read back from the returned list or from the test's
 * own pointers to the same words. The current sentence and the last processed word stay in the
 * Punctuator between calls, so the order of a test's batches matters. insertPunctuation follows a
 * batch and can mark the last word shown.
 */
#include "Punctuator.h"

#include <gtest/gtest.h>

#include "WordTestSupport.h"

namespace {

using word_test::ListOf;
using word_test::Texts;
using word_test::Word;
using Texts_t = std::vector<std::string>;
using WordPtr = std::shared_ptr<WordInfo>;

// Words back to back (no pause between them) from `startMs`, 200 ms each.
std::vector<WordPtr> BackToBack(const std::vector<std::string>& texts, long startMs, double wpm = 120) {
  std::vector<WordPtr> words;
  for (const std::string& text : texts) {
    words.push_back(Word(text, startMs, startMs + 200));
    // The speaking rate enters the pause threshold, so it is set here on each word; 120 gives a
    // threshold of 650 ms less 9 ms for each word before.
    words.back()->setWPM(wpm);
    startMs += 200;
  }
  return words;
}

std::vector<std::string> Filler(size_t n) { return std::vector<std::string>(n, "word"); }

class PunctuatorTest : public ::testing::Test {
 protected:
  // One batch; `premature` null means no look-ahead list at all.
  WordList& Punctuate(std::vector<WordPtr> ready, std::vector<WordPtr>* premature) {
    // Both lists are kept in members because they are passed by reference or pointer and the
    // result is read after this helper has returned.
    _ready = ListOf(ready);
    // Null and an empty list are different inputs: with null no pause is judged, with an empty
    // list the pauses inside the batch still count.
    if (premature == nullptr) return _punctuator.punctuateWords(_ready, nullptr);
    _premature = ListOf(*premature);
    return _punctuator.punctuateWords(_ready, &_premature);
  }

  Punctuator _punctuator;
  WordList _ready;
  WordList _premature;
};

// The judged word is the last of a first batch: the sentence holds the words
// before it, and the look-ahead word starts `gapMs` after its end.
TEST_F(PunctuatorTest, APauseLongerThanTheThresholdEndsTheSentence) {
  struct Case {
    const char* name;
    double wpm;
    size_t wordsBefore;
    const char* text;
    long gapMs;
    const char* mark;
    double threshold;
  };
  // The thresholds fit 1250 - 5 * wpm - 9 * wordsBefore. At 120 wpm and 10 words that is 1250 -
  // 600 - 90 = 560, at 73 words 1250 - 600 - 657 = -7. The pause must be longer than the threshold
  // and also above zero.
  const Case kCases[] = {
      {"120 wpm, 10 words: just over", 120, 10, "dog", 561, ".", 560},
      {"120 wpm, 10 words: at the threshold", 120, 10, "dog", 560, "", 560},
      {"120 wpm, 1 word: just over", 120, 1, "dog", 642, ".", 641},
      {"120 wpm, 1 word: at the threshold", 120, 1, "dog", 641, "", 641},
      {"60 wpm, 10 words: just over", 60, 10, "dog", 861, ".", 860},
      {"60 wpm, 10 words: under", 60, 10, "dog", 859, "", 860},
      {"180 wpm, 10 words: just over", 180, 10, "dog", 261, ".", 260},
      {"0 wpm, 10 words: the slowest threshold", 0, 10, "dog", 1161, ".", 1160},
      {"120 wpm, 72 words: 2 ms is not enough", 120, 72, "dog", 2, "", 2},
      {"120 wpm, 72 words: 3 ms is", 120, 72, "dog", 3, ".", 2},
      {"120 wpm, 73 words: any pause", 120, 73, "dog", 1, ".", -7},
      {"a negative threshold still needs a pause", 120, 73, "dog", 0, "", -7},
      {"overlapping words never end a sentence", 120, 73, "dog", -50, "", -7},
      {"the first word of a sentence gets nothing", 120, 0, "dog", 5000, "", 650},
      {"after 'the' the mark is a dash", 120, 10, "the", 561, "-", 560},
      {"after 'because' too", 120, 10, "because", 2000, "-", 560},
      {"capitals do not hide a word that cannot end", 120, 10, "They'll", 2000, "-", 560},
      {"a word with a mark of its own keeps it", 120, 10, "dog,", 2000, ",", 560},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, since the sentence carried over from the last one would change
    // the word count and with it the threshold.
    Punctuator punctuator;
    std::vector<std::string> texts = Filler(c.wordsBefore);
    texts.push_back(c.text);
    std::vector<WordPtr> words = BackToBack(texts, 0, c.wpm);
    // Shares the object with the list, so the mark that punctuateWords sets can be seen through
    // this pointer.
    const WordPtr judged = words.back();
    WordList ready = ListOf(words);
    // The last word ends at 200 * size: with 11 words and a gap of 561 the look-ahead word runs
    // from 2761 to 2961.
    WordList premature = ListOf({Word("next", 200 * static_cast<long>(words.size()) + c.gapMs,
                                      200 * static_cast<long>(words.size()) + c.gapMs + 200, false)});
    WordList& out = punctuator.punctuateWords(ready, &premature);

    EXPECT_EQ(out.size(), words.size());
    EXPECT_EQ(judged->getPunctuation(), c.mark);
    // Of the marks in the table just the full stop closes a sentence; the dash and the word's own
    // comma leave it open.
    EXPECT_EQ(judged->isEndOfSentence(), std::string(c.mark) == ".");
    EXPECT_NEAR(judged->getPauseToEndSentence(), c.threshold, 1e-9);
  }
}

TEST_F(PunctuatorTest, TheWordAfterAFullStopStartsANewSentence) {
  std::vector<WordPtr> premature = {Word("next", 2761, 2961, false)};
  (void)Punctuate(BackToBack(Filler(11), 0), &premature);  // the eleventh word ends at 2200
  ASSERT_EQ(_punctuator.getLastProcessedWord()->getWord(), "word.");

  // The look-ahead word now comes as a ready word. It gets its capital because the pause of 561 ms
  // already closed the sentence in the batch before.
  WordList& out = Punctuate({Word("next", 2761, 2961)}, &premature);
  EXPECT_EQ(Texts(out), (Texts_t{"Next"}));
  EXPECT_EQ(_punctuator.getCurrentSentence().size(), 1u);
}

TEST_F(PunctuatorTest, ADashDoesNotEndTheSentence) {
  std::vector<WordPtr> words = BackToBack(Filler(10), 0);
  words.push_back(Word("the", 2000, 2200));
  std::vector<WordPtr> none;
  (void)Punctuate(words, &none);
  // "cat" starts 600 ms after "the" ends, which marks "the" after the fact. The sentence runs on:
  // 10 fillers, "the", "cat" and "sat" make 13.
  WordList& out = Punctuate({Word("cat", 2800, 3000), Word("sat", 3000, 3200)}, &none);
  EXPECT_EQ(words.back()->getWord(), "the-");
  EXPECT_EQ(Texts(out), (Texts_t{"cat", "sat"}));
  EXPECT_EQ(_punctuator.getCurrentSentence().size(), 13u);
}

TEST_F(PunctuatorTest, SentenceStartsAreCapitalised) {
  std::vector<WordPtr> none;
  // The marks inside "there." and "you?" close their sentences without any pause, so "how" and
  // "fine" get capitals.
  WordList& out = Punctuate({Word("hello", 0, 200), Word("there.", 200, 400), Word("how", 400, 600),
                             Word("are", 600, 800), Word("you?", 800, 1000), Word("fine", 1000, 1200)},
                            &none);
  EXPECT_EQ(Texts(out), (Texts_t{"Hello", "there.", "How", "are", "you?", "Fine"}));
}

TEST_F(PunctuatorTest, WithoutLookAheadNoPauseEndsASentence) {
  std::vector<WordPtr> words = BackToBack(Filler(10), 0);
  words.push_back(Word("dog", 5000, 5200));  // 2.8 s after the word before
  words.push_back(Word("cat", 9000, 9200));
  (void)Punctuate(words, nullptr);
  for (const WordPtr& w : words) EXPECT_FALSE(w->hasPunctuation()) << w->getWord();

  // The next batch's pause does not count either.
  (void)Punctuate({Word("bird", 20000, 20200)}, nullptr);
  // "bird" starts 10.8 s after "cat" ends, yet "cat" is left as it was.
  EXPECT_EQ(words.back()->getWord(), "cat");
}

// Speech that never ends a sentence (no look-ahead, no marks) keeps at most
// the sentence's bound of words; the older ones are let go.
TEST_F(PunctuatorTest, AnEndlessSentenceKeepsOnlyItsNewestWords) {
  // A weak pointer watches the word without keeping it alive; a shared one would make the check
  // below fail.
  std::weak_ptr<WordInfo> first;
  for (long batch = 0; batch < 500; ++batch) {
    std::vector<WordPtr> words = BackToBack({"and", "so", "on", "again"}, batch * 800);
    if (batch == 0) first = words.front();
    (void)Punctuate(words, nullptr);
  }
  EXPECT_EQ(_punctuator.getCurrentSentence().size(), Punctuator::kMaxSentenceWords);
  EXPECT_TRUE(first.expired()) << "the first word, and the words it linked to, are gone";
  EXPECT_FALSE(_punctuator.getCurrentSentence().isCompleteSentence());
}

TEST_F(PunctuatorTest, AnEmptyLookAheadJudgesTheLastWordAgainstItself) {
  std::vector<WordPtr> none;
  std::vector<WordPtr> words = BackToBack(Filler(10), 0);
  // Against itself the last word starts before it ends (5000 - 5200 = -200 ms), so there is no
  // pause to mark.
  words.push_back(Word("dog", 5000, 5200));
  (void)Punctuate(words, &none);
  EXPECT_EQ(words[9]->getWord(), "word.");  // the pause inside the batch counts
  EXPECT_EQ(words.back()->getWord(), "Dog");
}

TEST_F(PunctuatorTest, TheLastWordIsJudgedAgainWhenTheNextBatchComes) {
  std::vector<WordPtr> none;
  std::vector<WordPtr> first = BackToBack({"we", "went", "to", "the", "shop", "today"}, 0);
  WordList& out1 = Punctuate(first, &none);
  EXPECT_EQ(Texts(out1), (Texts_t{"We", "went", "to", "the", "shop", "today"}));
  EXPECT_FALSE(first.back()->hasPunctuation());

  // The next word starts 2 s after "today" ends.
  WordList& out2 = Punctuate({Word("then", 3200, 3400), Word("home", 3400, 3600)}, &none);
  // The second batch changes a word already handed out with the first one: "today" had five words
  // before it, so its threshold was 605 ms.
  EXPECT_EQ(first.back()->getWord(), "today.");
  EXPECT_TRUE(first.back()->isEndOfSentence());
  EXPECT_EQ(Texts(out2), (Texts_t{"Then", "home"}));
  EXPECT_EQ(_punctuator.getLastProcessedWord()->getWord(), "home");
}

TEST_F(PunctuatorTest, AJudgedAgainWordAfterAShortPauseStaysUnmarked) {
  std::vector<WordPtr> none;
  std::vector<WordPtr> first = BackToBack({"we", "went", "to"}, 0);
  (void)Punctuate(first, &none);
  // "to" ends at 600 and "the" starts at 700: 100 ms is far below the 632 ms that two earlier
  // words leave.
  WordList& out2 = Punctuate({Word("the", 700, 900), Word("shop", 900, 1100)}, &none);
  EXPECT_EQ(first.back()->getWord(), "to");
  EXPECT_EQ(Texts(out2), (Texts_t{"the", "shop"}));
  EXPECT_EQ(_punctuator.getCurrentSentence().size(), 5u);
}

TEST_F(PunctuatorTest, APunctuationTokenLendsItsMarkToTheWordBefore) {
  std::vector<WordPtr> none;
  // The lone "." is not listed as a word; its mark is joined to "world" and ends the sentence.
  WordList& out = Punctuate({Word("hello", 0, 200), Word("world", 200, 400), Word(".", 400, 400)}, &none);
  EXPECT_EQ(Texts(out), (Texts_t{"Hello", "world."}));
  EXPECT_TRUE(_punctuator.getLastProcessedWord()->isEndOfSentence());
}

TEST_F(PunctuatorTest, TheFirstWordOfASentenceTakesNoMarkFromAToken) {
  std::vector<WordPtr> none;
  // The "?" is dropped altogether: "hello" has no word before it in the sentence, and "world"
  // stays small because no sentence ended.
  WordList& out = Punctuate({Word("hello", 0, 200), Word("?", 200, 200), Word("world", 300, 500)}, &none);
  EXPECT_EQ(Texts(out), (Texts_t{"Hello", "world"}));
}

TEST_F(PunctuatorTest, ABatchOpeningWithATokenShowsTheToken) {
  std::vector<WordPtr> none;
  (void)Punctuate({Word("hello", 0, 200), Word("world.", 200, 400)}, &none);
  // With no earlier word in the batch to take the mark, the token stays in the output, and the
  // capital due after "world." passes over it to "so".
  WordList& out = Punctuate({Word("-", 400, 400), Word("so", 500, 700), Word("then", 700, 900)}, &none);
  EXPECT_EQ(Texts(out), (Texts_t{"-", "So", "then"}));
}

TEST_F(PunctuatorTest, ATokenOpeningABatchMidSentenceIsShownAndTheSentenceGoesOn) {
  std::vector<WordPtr> none;
  std::vector<WordPtr> first = BackToBack({"we", "went"}, 0);
  (void)Punctuate(first, &none);
  // The comma is not lent back to "went", which belongs to the batch already handed out.
  WordList& out = Punctuate({Word(",", 400, 400), Word("then", 500, 700)}, &none);
  EXPECT_EQ(Texts(out), (Texts_t{",", "then"}));
  EXPECT_EQ(first.back()->getWord(), "went");
}

TEST_F(PunctuatorTest, ARejectedWordIsNotShownAndTheWordBeforeIsJudgedAgainstIt) {
  std::vector<WordPtr> none;
  std::vector<WordPtr> words = BackToBack(Filler(10), 0);
  const WordPtr dog = Word("dog", 2000, 2200);
  const WordPtr rejected = Word("bitch", 2800, 3000);  // 600 ms after "dog"
  ASSERT_TRUE(rejected->isRejected());
  words.push_back(dog);
  words.push_back(rejected);
  words.push_back(Word("cat", 3000, 3200));  // "dog" to "cat" would be 800 ms
  WordList& out = Punctuate(words, &none);
  EXPECT_EQ(dog->getWord(), "dog.");
  // 13 words went in; the rejected one is missing from the output but still served as the end of
  // the pause after "dog".
  EXPECT_EQ(out.size(), 12u);
  EXPECT_EQ(out.lastWord()->getWord(), "Cat");
  EXPECT_FALSE(rejected->hasPunctuation());
}

TEST_F(PunctuatorTest, WordsWithoutTimesNeverEndASentence) {
  std::vector<WordPtr> none;
  std::vector<WordPtr> words;
  // 80 words go past the 73 at which the threshold at 120 wpm turns negative, so length alone must
  // not bring a mark.
  for (int i = 0; i < 80; ++i) words.push_back(word_test::Untimed("word"));
  WordList& out = Punctuate(words, &none);
  EXPECT_EQ(out.size(), 80u);
  for (const WordPtr& w : words) EXPECT_FALSE(w->hasPunctuation());
}

TEST_F(PunctuatorTest, AnEmptyBatchChangesNothing) {
  std::vector<WordPtr> none;
  WordList& empty = Punctuate({}, &none);
  EXPECT_FALSE(empty.hasWords());
  EXPECT_EQ(_punctuator.getLastProcessedWord(), nullptr);

  std::vector<WordPtr> first = BackToBack({"one", "two"}, 0);
  (void)Punctuate(first, &none);
  // An empty batch must keep the last word and its end time, because the next batch is judged
  // against them.
  WordList& again = Punctuate({}, &none);
  EXPECT_FALSE(again.hasWords());
  EXPECT_EQ(_punctuator.getLastProcessedWord(), first.back());
  EXPECT_EQ(_punctuator.getLastProcessedTime(), word_test::At(400));
}

TEST_F(PunctuatorTest, TheForcedMarkEndsTheLastWordShown) {
  struct Case {
    const char* last;
    const char* mark;
    bool endsSentence;
  };
  const Case kCases[] = {{"because", "-", false}, {"dog", ".", true}, {"The", "-", false}, {"I'll", "-", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.last);
    Punctuator punctuator;
    EXPECT_EQ(punctuator.insertPunctuation(true), "");  // nothing shown yet
    // The leading "so" keeps the tested word off the start of the sentence, and the null
    // look-ahead leaves it unmarked until the forced call.
    WordList ready = ListOf(BackToBack({"so", c.last}, 0));
    (void)punctuator.punctuateWords(ready, nullptr);
    EXPECT_EQ(punctuator.insertPunctuation(true), c.mark);
    const WordPtr last = punctuator.getLastProcessedWord();
    EXPECT_EQ(last->getPunctuation(), c.mark);
    EXPECT_EQ(last->isEndOfSentence(), c.endsSentence);
  }
}

TEST_F(PunctuatorTest, AForcedFullStopStartsTheNextBatchWithACapital) {
  (void)Punctuate(BackToBack({"so", "dog"}, 0), nullptr);
  ASSERT_EQ(_punctuator.insertPunctuation(true), ".");
  // "then" comes just 100 ms after "dog", so the capital can come from the forced full stop alone.
  WordList& out = Punctuate({Word("then", 500, 700)}, nullptr);
  EXPECT_EQ(Texts(out), (Texts_t{"Then"}));
}

TEST_F(PunctuatorTest, WithoutForceTheLastWordAgainstItselfGetsNothing) {
  (void)Punctuate(BackToBack({"so", "dog"}, 0), nullptr);
  EXPECT_EQ(_punctuator.insertPunctuation(false), "");
  EXPECT_FALSE(_punctuator.getLastProcessedWord()->hasPunctuation());
}

TEST_F(PunctuatorTest, LeadingWordsAreTakenOutOfTheReadyList) {
  std::vector<WordPtr> none;
  WordList& out = Punctuate(BackToBack({"one", "two", "three"}, 0), &none);
  EXPECT_EQ(out.size(), 3u);
  // punctuateWords changes the list it is given: the first word has left it although all three are
  // in the output, so callers must not reuse it as the full batch.
  EXPECT_EQ(Texts(_ready), (Texts_t{"two", "three"}));
}

}  // namespace
