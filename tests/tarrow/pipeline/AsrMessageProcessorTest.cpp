/*
 * Feeds AsrMessageProcessor hand-built words at chosen audio times and checks which of its three
 * lists (ready, premature, expired) a word lands in, and how ready words are merged, punctuated,
 * linked and timed. Most calls go through the fixture's Accept, which returns the ready list; the
 * other two lists and the last processed word and time are then read from the same processor and
 * describe the latest result. State carries over between results, so table tests whose rows must
 * not affect one another build a processor per row. Later tests cover the trailing averages, the
 * speaking rate and its report over a local socket, and the log budgets.
 */
#include "AsrMessageProcessor.h"

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "DiagnosticLine.h"
#include "DroverPacket.h"
#include "DroverSocket.h"
#include "LogPrint.h"
#include "TestSupport.h"
#include "WordTestSupport.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::not_a_date_time;
using boost::posix_time::ptime;
using word_test::At;
using word_test::ListOf;
using word_test::Texts;
using word_test::Word;
using Texts_t = std::vector<std::string>;

// Stores one entry per call, trailing newline included, so a test can compare a whole entry or
// count entries. It takes no lock, so the code under test has to log from the test's own thread.
class RecordingLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// The processor's diagnostics go to the library log, within their budgets;
// standard output stays quiet.
class AsrMessageProcessorTest : public ::testing::Test {
 protected:
  // The sink and the diagnostic windows are shared by the whole process. Restarting the windows
  // gives a test its full line budget, whatever earlier tests have logged; the exact counts below
  // depend on that.
  void SetUp() override {
    VoroAPI::SetVoroAPILogPrinter(&_log);
    DiagnosticLine::restartAllWindows();
  }
  // Counts entries, not occurrences: an entry that holds the part twice adds one.
  size_t LoggedContaining(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : _log.lines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // The default printer goes back before the fixture, and _log with it, is destroyed; otherwise
  // the library would keep a pointer to a dead object.
  void TearDown() override { VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter); }

  // One result of words at an audio time (ms from kT0; negative: none).
  WordList& Accept(std::vector<std::shared_ptr<WordInfo>> words, long audioMs) {
    // The list is a local that dies on return, while the returned reference is to the processor's
    // ready list. The tests read that reference before the next call, because a further result
    // replaces the contents.
    WordList list = ListOf(words);
    ptime audio = audioMs < 0 ? ptime(not_a_date_time) : At(audioMs);
    return _processor.getReadyWords(list, audio);
  }

  // A first result, so that later words are tested; its word ends at `endMs`.
  void CaptionUpTo(long endMs) { (void)Accept({Word("earlier", endMs - 200, endMs)}, endMs + 100); }

  AsrMessageProcessor _processor;
  RecordingLog _log;
};

// Age is the audio time minus the word's start. A non-final word is ready from exactly the delay
// onwards: start 17000 at audio 20000 is 3000 ms old and passes, start 17001 is 2999 ms old and is
// premature. A word is expired when it starts before the last captioned end, and punctuation
// already when it starts at that end. Final words skip the age test, and audio events skip both
// tests.
TEST_F(AsrMessageProcessorTest, WordsAreSortedByAge) {
  enum Verdict { kReady, kPremature, kExpired };
  struct Case {
    const char* name;
    const char* text;
    bool isFinal;
    long startMs;
    long audioMs;   // negative: the result has no audio time
    long delayMs;   // 0: the default of 3000 ms
    bool audioEvent;
    Verdict verdict;
  };
  // The last captioned word ends at 10000.
  const Case kCases[] = {
      {"non-final 2999 ms behind the audio clock", "word", false, 17001, 20000, 0, false, kPremature},
      {"non-final exactly 3000 ms behind", "word", false, 17000, 20000, 0, false, kReady},
      {"non-final 3001 ms behind", "word", false, 16999, 20000, 0, false, kReady},
      {"final word at the live edge", "word", true, 19990, 20000, 0, false, kReady},
      {"non-final word without an audio clock", "word", false, 19990, -1, 0, false, kReady},
      {"shorter delay: 999 ms behind", "word", false, 19001, 20000, 1000, false, kPremature},
      {"shorter delay: 1001 ms behind", "word", false, 18999, 20000, 1000, false, kReady},
      {"starts 1 ms before the last captioned end", "word", true, 9999, 20000, 0, false, kExpired},
      {"starts exactly at the last captioned end", "word", true, 10000, 20000, 0, false, kReady},
      {"punctuation exactly at the last captioned end", ".", true, 10000, 20000, 0, false, kExpired},
      {"punctuation 1 ms after the last captioned end", ".", true, 10001, 20000, 0, false, kReady},
      {"audio event is never too late", "[music]", true, 5000, 20000, 0, true, kReady},
      {"audio event is never too early", "[music]", false, 19990, 20000, 0, true, kReady},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AsrMessageProcessor processor;
    if (c.delayMs != 0) {
      auto delay = milliseconds(c.delayMs);
      processor.setNonFinalResultAcceptMillis(delay);
    }
    // The first word of a track is accepted untested, so the word under test must come second.
    // This one sets the last captioned end to 10000.
    WordList first = ListOf({Word("earlier", 9800, 10000)});
    ptime firstAudio = At(10100);
    (void)processor.getReadyWords(first, firstAudio);

    auto word = Word(c.text, c.startMs, c.startMs + 200, c.isFinal);
    if (c.audioEvent) word->setIsAudioEvent(true, "music");
    WordList result = ListOf({word});
    // Without an audio time no age can be computed, and the non-final word of that row is expected
    // to be ready.
    ptime audio = c.audioMs < 0 ? ptime(not_a_date_time) : At(c.audioMs);
    WordList& ready = processor.getReadyWords(result, audio);

    // One word goes in, so exactly one of the three sizes is 1. This also shows that the lists
    // hold the latest result alone: "earlier" is no longer among the ready words.
    EXPECT_EQ(ready.size(), c.verdict == kReady ? 1u : 0u);
    EXPECT_EQ(processor.getPrematureWords().size(), c.verdict == kPremature ? 1u : 0u);
    EXPECT_EQ(processor.getExpiredWords().size(), c.verdict == kExpired ? 1u : 0u);
  }
}

// The mark starts at 10000, exactly where the last word ended. An ordinary word would still be
// ready there; the mark is expired and leaves one log entry.
TEST_F(AsrMessageProcessorTest, PunctuationAtTheLastEndIsReportedAsTooLate) {
  CaptionUpTo(10000);
  testing::internal::CaptureStdout();
  (void)Accept({Word(".", 10000, 10000)}, 20000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(LoggedContaining("Marking punct as too late bc timing is equal to last proc'd time: .\n"), 1u);
}

TEST_F(AsrMessageProcessorTest, FirstWordOfATrackIsReadyUntestedAndItsRepeatsExpire) {
  // Non-final and at the live edge, yet captioned at once.
  WordList& first = Accept({Word("good", 9800, 9900, false), Word("morning", 9950, 10000, false)}, 10000);
  // "good" is only 200 ms behind the audio clock, but with no word captioned before it there is
  // nothing to test it against. "morning" then has a predecessor, and at 50 ms behind it is
  // premature.
  EXPECT_EQ(Texts(first), (Texts_t{"good"}));
  EXPECT_EQ(Texts(_processor.getPrematureWords()), (Texts_t{"morning"}));

  // At 13000 "morning" is 3050 ms old and passes the 3000 ms delay, while "good" starts at 9800,
  // before the last captioned end of 9900, and expires.
  WordList& second = Accept({Word("good", 9800, 9900, false), Word("morning", 9950, 10000, false)}, 13000);
  EXPECT_EQ(Texts(second), (Texts_t{"morning"}));
  EXPECT_EQ(Texts(_processor.getExpiredWords()), (Texts_t{"good"}));
}

// A recogniser resends a stretch of speech as growing non-final results and
// then a final one; each word is made ready once, when it has settled.
TEST_F(AsrMessageProcessorTest, NonFinalAndFinalResultsReplaceEachOther) {
  struct Step {
    std::vector<std::shared_ptr<WordInfo>> words;
    long audioMs;
    Texts_t ready, premature, expired;
  };
  // In the third result "every" is 3150 ms old and ready, "one" is 2900 ms old and premature. In
  // the fourth, "everyone." starts at 750, before the captioned end of "every" at 1000, so it
  // expires whole. That result also shows that premature words are not carried over: "one" would
  // be 3000 ms old by then, yet nothing is ready, as a premature word returns only if a later
  // result holds it again.
  const Step kSteps[] = {
      {{Word("good", 0, 300, false)}, 400, {"good"}, {}, {}},
      {{Word("good", 0, 300, false), Word("morning", 350, 700, false)}, 1000, {}, {"morning"}, {"good"}},
      {{Word("good", 0, 300, false), Word("morning", 350, 700, false), Word("every", 750, 1000, false),
        Word("one", 1000, 1200, false)},
       3900,
       {"morning", "every"},
       {"one"},
       {"good"}},
      {{Word("good", 0, 300), Word("morning", 350, 700), Word("everyone.", 750, 1200)}, 4000, {}, {}, {"good", "morning", "everyone."}},
      {{Word("how", 1300, 1500, false), Word("are", 1500, 1700, false)}, 4400, {"how"}, {"are"}, {}},
      {{Word("how", 1300, 1500), Word("are", 1500, 1700), Word("you?", 1700, 2000)}, 4700, {"are", "you?"}, {}, {"how"}},
  };
  int n = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE("result " + std::to_string(++n));
    // The same processor serves the whole sequence, because a step's verdicts depend on the last
    // end left by the steps before it.
    WordList& ready = Accept(s.words, s.audioMs);
    EXPECT_EQ(Texts(ready), s.ready);
    EXPECT_EQ(Texts(_processor.getPrematureWords()), s.premature);
    EXPECT_EQ(Texts(_processor.getExpiredWords()), s.expired);
  }
  // In the last result "are" starts at 1500, exactly at the end of "how", which is not too late;
  // "you?" then moves the last end to 2000.
  EXPECT_EQ(_processor.getLastProcessedTime(), At(2000));
  EXPECT_EQ(_processor.getLastProcessedWord()->getWord(), "you?");
}

// The first of the repeated fillers is kept with its own spelling, and it takes over the end of
// the ones dropped. With "and" at 300, 600 and 900, one "and" remains and ends at 1100. Comparison
// ignores case, and words that are not fillers may repeat.
TEST_F(AsrMessageProcessorTest, RepeatedFillersAreDropped) {
  struct Case {
    const char* name;
    std::vector<const char*> texts;  // 300 ms apart, 200 ms long, after "start"
    Texts_t ready;
    long lastEndMs;  // of the last ready word
  };
  const Case kCases[] = {
      {"the the", {"the", "the", "cat"}, {"start", "the", "cat"}, 1100},
      {"The the, case aside", {"The", "the", "cat"}, {"start", "The", "cat"}, 1100},
      {"a filler said three times", {"and", "and", "and"}, {"start", "and"}, 1100},
      {"a word outside the fillers stays twice", {"cat", "cat"}, {"start", "cat", "cat"}, 800},
      {"two different fillers stay", {"to", "the"}, {"start", "to", "the"}, 800},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AsrMessageProcessor processor;
    WordList result = ListOf({Word("start", 0, 200)});
    long t = 300;
    for (const char* text : c.texts) {
      result.addWord(Word(text, t, t + 200));
      t += 300;
    }
    // The loop leaves t 300 ms after the last start, so the audio clock stands 100 ms past the end
    // of the last word.
    ptime audio = At(t);
    WordList& ready = processor.getReadyWords(result, audio);
    EXPECT_EQ(Texts(ready), c.ready);
    // In the row with three fillers this is what proves the stretching: without it the last time
    // would be 500, the end of the first "and".
    EXPECT_EQ(processor.getLastProcessedTime(), At(c.lastEndMs));
  }
}

TEST_F(AsrMessageProcessorTest, AFillerRepeatedAcrossResultsStretchesTheCaptionedWord) {
  (void)Accept({Word("start", 0, 200), Word("the", 300, 500)}, 600);
  // This shares the word object with the processor, so a later change to its end is visible here,
  // although the word was handed out with an earlier result.
  const auto captioned = _processor.getLastProcessedWord();
  WordList& ready = Accept({Word("the", 600, 800), Word("cat", 900, 1100)}, 1200);
  EXPECT_EQ(Texts(ready), (Texts_t{"cat"}));
  EXPECT_EQ(captioned->getEnd(), At(800));
}

// A rejected word vanishes from the ready list, but its mark and end may pass to the word before.
// A word without a mark takes the rejected one's; a comma gives way to a sentence end but not to a
// dash; a sentence end stays. The end moves from 500 to 800 even when no mark passes, unless the
// rejected word has no times.
TEST_F(AsrMessageProcessorTest, RejectedWordsFoldIntoTheWordBefore) {
  struct Case {
    const char* name;
    const char* before;
    bool beforeIsAudioEvent;
    const char* rejected;
    bool rejectedTimed;
    const char* beforeAfterwards;  // text and mark of the word before
    bool endsSentence;
    long beforeEndMs;
  };
  const Case kCases[] = {
      {"mark passes to a word without one", "hello", false, "bitch.", true, "hello.", true, 800},
      {"comma passes too, not ending", "hello", false, "bitch,", true, "hello,", false, 800},
      {"no mark: only the end moves", "hello", false, "bitch", true, "hello", false, 800},
      {"sentence end replaces a comma", "hello,", false, "bitch.", true, "hello.", true, 800},
      {"a sentence end stays", "hello.", false, "bitch?", true, "hello.", true, 800},
      {"a comma does not replace a comma's place", "hello,", false, "bitch-", true, "hello,", false, 800},
      {"an audio event takes no mark", "[music]", true, "bitch.", true, "[music]", false, 800},
      {"an untimed rejected word leaves the end alone", "hello", false, "bitch.", false, "hello.", true, 500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AsrMessageProcessor processor;
    auto before = Word(c.before, 300, 500);
    if (c.beforeIsAudioEvent) before->setIsAudioEvent(true, "music");
    auto rejected = c.rejectedTimed ? Word(c.rejected, 600, 800) : word_test::Untimed(c.rejected);
    rejected->setFinal(true);
    // Makes sure the sample text still counts as rejected; if it did not, the checks below would
    // be testing an ordinary word.
    ASSERT_TRUE(rejected->isRejected());
    WordList result = ListOf({Word("start", 0, 200), before, rejected, Word("world", 900, 1100)});
    ptime audio = At(1200);
    WordList& ready = processor.getReadyWords(result, audio);
    // Must stop the test on failure, because the checks that follow index the second and third
    // word.
    ASSERT_EQ(ready.size(), 3u);
    // Compares pointers: the word before is changed in place, not replaced by a copy.
    EXPECT_EQ(ready.getWords()[1], before);
    EXPECT_EQ(before->getWord(), c.beforeAfterwards);
    EXPECT_EQ(before->isEndOfSentence(), c.endsSentence);
    EXPECT_EQ(before->getEnd(), At(c.beforeEndMs));
    // The word after the rejected one follows the word before it.
    EXPECT_EQ(ready.getWords()[2]->getPrevWord(), before);
    // Links are checked in both directions, since dropping a word from the middle has to repair
    // the next link as well as the previous one.
    EXPECT_EQ(before->getNextWord(), ready.getWords()[2]);
  }
}

// "dot" followed by "com" or "org" becomes one word, and a following "slash" is drawn in too. The
// result is lower case whatever the input, and it stays a separate word: "example" is not glued to
// ".com". A "slash" without a joined address before it is left alone.
TEST_F(AsrMessageProcessorTest, SpokenWebAddressesAreJoined) {
  struct Case {
    const char* name;
    std::vector<const char*> texts;  // 300 ms apart, 200 ms long, after "visit"
    Texts_t ready;
  };
  const Case kCases[] = {
      {"dot com", {"example", "dot", "com"}, {"visit", "example", ".com"}},
      {"dot com slash", {"example", "dot", "com", "slash", "news"}, {"visit", "example", ".com/", "news"}},
      {"capitals", {"Dot", "ORG", "Slash"}, {"visit", ".org/"}},
      {"dot org", {"wiki", "dot", "org"}, {"visit", "wiki", ".org"}},
      {"dot net is no address we join", {"dot", "net"}, {"visit", "dot", "net"}},
      {"slash alone", {"com", "slash"}, {"visit", "com", "slash"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AsrMessageProcessor processor;
    WordList result = ListOf({Word("visit", 0, 200)});
    long t = 300;
    for (const char* text : c.texts) {
      result.addWord(Word(text, t, t + 200));
      t += 300;
    }
    ptime audio = At(t);
    EXPECT_EQ(Texts(processor.getReadyWords(result, audio)), c.ready);
  }
}

// The joined word runs from the start of "dot" at 600 to the end of "com" at 1100. It replaces
// both in the chain, so "example" has to point to it, and the last processed time comes from its
// end.
TEST_F(AsrMessageProcessorTest, AJoinedAddressIsANewNonFinalWordSpanningBoth) {
  auto example = Word("example", 300, 500);
  WordList& ready = Accept({Word("visit", 0, 200), example, Word("dot", 600, 800), Word("com", 900, 1100)}, 1200);
  ASSERT_EQ(ready.size(), 3u);
  const auto joined = ready.lastWord();
  EXPECT_EQ(joined->getWord(), ".com");
  EXPECT_FALSE(joined->isFinal());
  EXPECT_EQ(joined->getStart(), At(600));
  EXPECT_EQ(joined->getEnd(), At(1100));
  EXPECT_EQ(joined->getPrevWord(), example);
  EXPECT_EQ(example->getNextWord(), joined);
  EXPECT_EQ(_processor.getLastProcessedTime(), At(1100));
}

TEST_F(AsrMessageProcessorTest, AWordCaptionedEarlierIsNotJoined) {
  (void)Accept({Word("visit", 0, 200), Word("example", 300, 500), Word("dot", 600, 800)}, 900);
  // "dot" went out with the previous result, so its text is fixed and "com" stands alone. The "."
  // in the second result joins "com", the word before it in the same result. Compare the repeated
  // filler above, which does move the end of a word captioned earlier.
  const auto dot = _processor.getLastProcessedWord();
  WordList& ready = Accept({Word("com", 900, 1100), Word(".", 1100, 1100)}, 1200);
  // Nor does an earlier word take the mark of a token that follows it.
  EXPECT_EQ(Texts(ready), (Texts_t{"com."}));
  EXPECT_EQ(dot->getWord(), "dot");
}

// A mark that arrives as its own token is added to the text of the word before it, and that word's
// end moves from 500 to the token's 550. The %HESITATION token counts as a dash, which does not
// end a sentence.
TEST_F(AsrMessageProcessorTest, APunctuationTokenJoinsTheWordBeforeIt) {
  struct Case {
    const char* token;
    const char* joined;
    bool endsSentence;
  };
  const Case kCases[] = {{".", "hello.", true}, {"?", "hello?", true}, {",", "hello,", false}, {"%HESITATION", "hello-", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.token);
    AsrMessageProcessor processor;
    auto hello = Word("hello", 300, 500);
    WordList result = ListOf({Word("start", 0, 200), hello, Word(c.token, 500, 550), Word("world", 600, 800)});
    ptime audio = At(900);
    EXPECT_EQ(Texts(processor.getReadyWords(result, audio)), (Texts_t{"start", c.joined, "world"}));
    EXPECT_EQ(hello->isEndOfSentence(), c.endsSentence);
    EXPECT_EQ(hello->getEnd(), At(550));
  }
}

// The first "again" starts at 100, far before the last end of 60000, and is not ready. After the
// reset the same times are accepted, because word times start over with a connection.
TEST_F(AsrMessageProcessorTest, ANewConnectionRestartsTheWordTimes) {
  CaptionUpTo(60000);
  WordList& before = Accept({Word("again", 100, 300)}, 400);
  EXPECT_FALSE(before.hasWords());

  // Has to run before the first result of the new connection; until then words are measured
  // against the old last end.
  _processor.sanitizeForNewConnection();
  const auto last = _processor.getLastProcessedWord();
  WordList& after = Accept({Word("again", 100, 300), Word("more", 300, 500)}, 4000);
  EXPECT_EQ(Texts(after), (Texts_t{"again", "more"}));
  // The last captioned word stays: it is linked to the first new one.
  EXPECT_EQ(after.firstWord()->getPrevWord(), last);
}

TEST_F(AsrMessageProcessorTest, AnEmptyResultLeavesEverythingEmpty) {
  WordList& none = Accept({}, 1000);
  EXPECT_FALSE(none.hasWords());
  EXPECT_EQ(_processor.getLastProcessedWord(), nullptr);

  // The next two results fill both side lists: "old" starts before 10000 and expires, "fresh" is
  // 1000 ms old and premature. The empty result after them must clear both lists while leaving the
  // last time at 10000.
  CaptionUpTo(10000);
  (void)Accept({Word("old", 100, 300), Word("fresh", 19000, 19500, false)}, 20000);
  WordList& again = Accept({}, 21000);
  EXPECT_FALSE(again.hasWords());
  EXPECT_FALSE(_processor.getPrematureWords().hasWords());
  EXPECT_FALSE(_processor.getExpiredWords().hasWords());
  EXPECT_EQ(_processor.getLastProcessedTime(), At(10000));
}

// A word without times can be neither early nor late, so it is ready. The last processed time
// follows the last ready word, and therefore becomes not_a_date_time instead of staying at 10000.
TEST_F(AsrMessageProcessorTest, UntimedReadyWordsClearTheLastTime) {
  CaptionUpTo(10000);
  WordList& ready = Accept({word_test::Untimed("hello")}, 20000);
  EXPECT_EQ(ready.size(), 1u);
  EXPECT_TRUE(_processor.getLastProcessedTime().is_not_a_date_time());
}

// Both figures are running averages that start at 1.0 and 10.0. Confidence keeps 91% of the old
// value: 0.91 * 1.0 + 0.09 * 0.5 = 0.955. Words per final keeps 80%: 0.8 * 10 + 0.2 * 5 = 9. A
// final result without words still counts, taking 8.2 to 6.56.
TEST_F(AsrMessageProcessorTest, FinalResultsMoveTheConfidenceFigures) {
  struct Step {
    bool isFinal;
    int words;
    double confidence;
    double trailingConfidence;
    double trailingWordsPerFinal;
  };
  const Step kSteps[] = {
      {false, 3, 0.2, 1.0, 10.0},  // non-final results count for nothing
      {true, 5, 0.5, 0.955, 9.0},
      {true, 5, 0.5, 0.91405, 8.2},
      {false, 9, 0.0, 0.91405, 8.2},
      {true, 0, 1.0, 0.9217855, 6.56},
  };
  // Runs on across the steps, so that word times keep growing as they would in one connection.
  long t = 0;
  int n = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE("result " + std::to_string(++n));
    AsrMessage msg;
    msg.isFinal = s.isFinal;
    msg.dConfidence = s.confidence;
    for (int i = 0; i < s.words; ++i, t += 300) msg.aResultWords.addWord(Word("w", t, t + 200, s.isFinal));
    msg.ptCurrentAudioTime = At(t);
    (void)_processor.getReadyWords(msg);
    EXPECT_NEAR(_processor.getTrailingConfidence(), s.trailingConfidence, 1e-12);
    EXPECT_NEAR(_processor.getTrailingWordsPerFinal(), s.trailingWordsPerFinal, 1e-12);
  }
}

// "first" is ready as the first word of the track; "fresh" is 1000 ms old and premature. Taking a
// word out of the list shortens it, so the message must still hold two words afterwards.
TEST_F(AsrMessageProcessorTest, AMessageIsAcceptedFromACopyOfItsWords) {
  AsrMessage msg;
  msg.isFinal = false;
  msg.aResultWords = ListOf({Word("first", 0, 200, false), Word("fresh", 9000, 9200, false)});
  msg.ptCurrentAudioTime = At(10000);
  WordList& ready = _processor.getReadyWords(msg);
  EXPECT_EQ(Texts(ready), (Texts_t{"first"}));
  EXPECT_EQ(Texts(_processor.getPrematureWords()), (Texts_t{"fresh"}));
  // The first word came out of the copy, not out of the message.
  EXPECT_EQ(msg.aResultWords.size(), 2u);
}

// A word is stamped with the rate when it becomes ready: 0 before the first update, then 20 words
// in 10 s, which is 120 a minute.
TEST_F(AsrMessageProcessorTest, ReadyWordsCarryTheRateInForce) {
  WordList& before = Accept({Word("start", 0, 200), Word("slow", 300, 500)}, 600);
  EXPECT_EQ(before.lastWord()->getWPM(), 0.0);

  _processor.updateWPMForPeriod(20, boost::posix_time::seconds(10));
  EXPECT_DOUBLE_EQ(_processor.getWPM(), 120.0);
  EXPECT_DOUBLE_EQ(_processor.getWordsPerMinute(), 120.0);
  WordList& after = Accept({Word("fast", 700, 900)}, 1000);
  EXPECT_DOUBLE_EQ(after.lastWord()->getWPM(), 120.0);
}

// The rate is words * 60000 / period in ms, so 7 words in 30000 ms give 14. That row comes last
// because the check after the loop expects 14 to survive a period of zero, which cannot be divided
// by and is answered with a warning.
TEST_F(AsrMessageProcessorTest, RatesAreScaledToAMinute) {
  struct Case {
    double words;
    long periodMs;
    double wpm;
  };
  const Case kCases[] = {{20, 10000, 120}, {150, 60000, 150}, {0, 10000, 0}, {7, 30000, 14}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.periodMs);
    _processor.updateWPMForPeriod(c.words, milliseconds(c.periodMs));
    EXPECT_DOUBLE_EQ(_processor.getWPM(), c.wpm);
  }
  // A period without length keeps the last rate.
  _processor.updateWPMForPeriod(10, milliseconds(0));
  EXPECT_DOUBLE_EQ(_processor.getWPM(), 14);
  ASSERT_FALSE(_log.lines.empty());
  EXPECT_EQ(_log.lines.back(), "WARNING: words-per-minute period of 0 ms ignored\n");
}

// Reads one status frame (two length bytes, then JSON) from the supervisor's side.
Json::Value ReadStatusFrame(boost::asio::local::stream_protocol::socket& socket) {
  // Waits at most 5 s for the first byte. If no frame comes, the null value returned makes the
  // caller's comparisons fail instead of blocking the test in read.
  pollfd pfd{socket.native_handle(), POLLIN, 0};
  if (::poll(&pfd, 1, 5000) != 1) return Json::Value();
  unsigned char header[2];
  boost::asio::read(socket, boost::asio::buffer(header));
  // The length is big-endian: bytes 1 and 2 mean 258. The string needs its full size before the
  // read, which fills exactly the buffer it is given.
  std::string payload(static_cast<size_t>(header[0] << 8 | header[1]), '\0');
  boost::asio::read(socket, boost::asio::buffer(payload));
  Json::Value value;
  std::istringstream in(payload);
  std::string errors;
  Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors);
  return value;
}

// Plays the supervisor on a local socket within one thread. The acceptor must exist before
// initDroverIPC connects; the connection then waits in the queue until accept takes it. The
// STARTUP frame is read first so that the next frame is the status.
TEST_F(AsrMessageProcessorTest, TheRateIsLoggedAndReportedToTheSupervisor) {
  voro_test::TempDir dir;
  const std::string path = dir.file("drover.sock");
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::acceptor acceptor(io, boost::asio::local::stream_protocol::endpoint(path));
  ASSERT_TRUE(DroverSocket::initDroverIPC("job-7", path, io));
  boost::asio::local::stream_protocol::socket supervisor(io);
  acceptor.accept(supervisor);
  EXPECT_EQ(ReadStatusFrame(supervisor)["type"].asString(), "STARTUP");

  // Allows the confidence figure into the status packet. The flag is static, so it is cleared
  // again after the update to keep it from leaking into other tests.
  DroverPacket::allowConfidence = true;
  AsrMessage msg;
  msg.isFinal = true;
  msg.dConfidence = 0.5;
  (void)_processor.getReadyWords(msg);
  // Runs after the final result, so the status can carry the average that result produced: 0.955,
  // from a confidence of 0.5.
  _processor.updateWPM(133.5);
  DroverPacket::allowConfidence = false;

  const Json::Value status = ReadStatusFrame(supervisor);
  EXPECT_EQ(status["type"].asString(), "STATUS");
  EXPECT_DOUBLE_EQ(status["WPM"].asDouble(), 133.5);
  EXPECT_DOUBLE_EQ(status["AvgConf"].asDouble(), 0.955);
  EXPECT_EQ(status["jobID"].asString(), "job-7");
  // The connection was opened on this test's own io context, so it is closed before that context
  // goes out of scope.
  DroverSocket::close();

  EXPECT_NE(std::find(_log.lines.begin(), _log.lines.end(), "DEBUG WPM: 133.500000\n"), _log.lines.end());
}

// Eleven words start at 1000, 1300 and so on up to 4000. The last ends at 4200, which is 3200 ms
// past the last output point at 1000, and the audio clock at 5000 is 4000 ms past it. The date in
// the expected text comes from kT0, so moving kT0 changes that string.
TEST_F(AsrMessageProcessorTest, ALargeUpdateIsNoted) {
  CaptionUpTo(1000);
  std::vector<std::shared_ptr<WordInfo>> words;
  for (long t = 1000; t <= 4000; t += 300) words.push_back(Word("w", t, t + 200));
  testing::internal::CaptureStdout();
  (void)Accept(words, 5000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(LoggedContaining("Currently have an update of 3200 ms worth of transcription from last output point, 11 "
                             "total words in result. The audio time since last output point is 4000 ms (audio time "
                             "is 2026-Dec-15 10:20:05)\n"),
            1u);
  EXPECT_EQ(LoggedContaining("We are outputting a lot of new words from one message: 11\n"), 1u);
}

// A flood of final results: nothing on standard output, and each kind of
// diagnostic line within its budget.
TEST_F(AsrMessageProcessorTest, AFloodOfResultsStaysOffStandardOutputAndWithinItsBudget) {
  testing::internal::CaptureStdout();
  for (long i = 0; i < 2000; ++i) {
    AsrMessage msg;
    msg.isFinal = true;
    msg.dConfidence = 0.5;
    // Words lie 1000 ms apart and last 200 ms, so none starts before the previous end and the
    // flood consists of normally accepted words.
    WordList words = ListOf({Word("w", 1000 * i, 1000 * i + 200)});
    msg._setResultWords(words);
    (void)_processor.getReadyWords(msg);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The two kinds of line are each held to half of a window's budget. The comparison is exact, so
  // too few lines fail the test just as too many do.
  EXPECT_EQ(LoggedContaining("trailing words per final: "), DiagnosticLine::kLinesPerWindow / 2);
  EXPECT_EQ(LoggedContaining("trailing confidence: "), DiagnosticLine::kLinesPerWindow / 2);
}

}  // namespace
