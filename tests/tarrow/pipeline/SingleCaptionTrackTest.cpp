// The caption track on a real I/O context with a recording captioner
// connection and the engine clock run by hand: the read-speed limiter, the
// speaker marks, the hold-back between channels, the standby and resume
// marks, output while the connection is down, the screen erase and the
// archive, the Newfor path and the CEA-608 byte helpers.
#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <cmath>
#include <regex>

#include <boost/locale/generator.hpp>

#include "CaptionTrackTestSupport.h"
#include "ModelDataLocale.h"
#include "SubstitutionTree.h"

namespace {

using namespace caption_track_test;

// Adds nothing to the shared fixture but gives these tests a suite name of their own. The
// connection, clock, log, settings and track used below come from the base.
class SingleCaptionTrackTest : public CaptionTrackFixture {};

WordList CopiesOf(const std::vector<std::shared_ptr<WordInfo>>& words) {
  WordList list;
  // Copies the word objects and not just the pointers. Each entry is dereferenced, so the input
  // must not hold a null word.
  for (const auto& w : words) list.addWord(std::make_shared<WordInfo>(*w));
  return list;
}

// --- Read-speed limiter ------------------------------------------------------

// The release observer sees each list as the budget lets it out, before
// its bytes go.
TEST_F(SingleCaptionTrackTest, TenWordsGoOutFourFourTwo) {
  std::vector<std::vector<std::string>> released;
  size_t sentBeforeRelease = 0;
  params.onReadSpeedRelease = [&](const WordList& words, size_t channel) {
    EXPECT_EQ(channel, 0u);
    // Adds up the commands already recorded at each release. The sum stays 0 because takeSentWords
    // empties the record between releases and the observer runs ahead of the bytes.
    sentBeforeRelease += conn.commands.size();
    released.emplace_back();
    for (const auto& w : words.getWordsConst()) released.back().push_back(w->getWord());
  };
  makeTrack();
  sayWords(0, NumberedWords(10));
  EXPECT_EQ(takeSentWords(), Names(1, 4));
  // At 4 words a second the budget comes back after a full 1000 ms: nothing at 999, the next four
  // words one millisecond later.
  advance(999);
  EXPECT_TRUE(takeSentWords().empty());
  advance(1);
  EXPECT_EQ(takeSentWords(), Names(5, 8));
  advance(1000);
  EXPECT_EQ(takeSentWords(), Names(9, 10));
  EXPECT_EQ(released, (std::vector<std::vector<std::string>>{Names(1, 4), Names(5, 8), Names(9, 10)}));
  EXPECT_EQ(sentBeforeRelease, 0u);
  advance(5000);
  EXPECT_TRUE(takeSentWords().empty());
  EXPECT_EQ(clock.waitingTimers() > 0, true) << "the recogniser track's own timers run on";
}

// Words queued while a part of a split list is being output, with a new
// second's budget, go behind the rest of that list.
TEST_F(SingleCaptionTrackTest, RestOfASplitListStaysAheadOfLaterWords) {
  makeTrack();
  bool once = true;
  // Runs in the middle of the first output, when w1 to w4 are going out and w5 and w6 still wait.
  // The new second would let "later" overtake them if the rest of the list were put back at the
  // end.
  conn.onSend = [&] {
    // The sends started from inside this hook call it again, so it acts once and then returns at
    // once.
    if (!std::exchange(once, false)) return;
    advance(1000);
    probe(0).deliverWords(ListOf({W("later", 5000, 5300)}));
    run();
  };
  sayWords(0, NumberedWords(6));
  std::vector<std::string> expected = Names(1, 6);
  expected.push_back("later");
  EXPECT_EQ(takeSentWords(), expected);
}

// The parts of a list split by the budget keep its channel: the formatter
// sees one speaker throughout, so the label shows once.
TEST_F(SingleCaptionTrackTest, SplitListKeepsItsChannel) {
  makeTrack(2, {"", "Guest"});
  // Ten words leave in parts of 4, 4 and 2. A part that lost its channel would look like a change
  // of speaker and bring another label.
  sayWords(1, NumberedWords(10));
  advance(2000);
  std::vector<std::string> expected{"Guest"};
  for (const auto& n : Names(1, 10)) expected.push_back(n);
  EXPECT_EQ(takeSentWords(), expected);
}

TEST_F(SingleCaptionTrackTest, CarriedFractionOfAFasterSpeed) {
  makeTrack();
  // 40 words left waiting raise the speed to 4.4 words a second.
  sayWords(0, NumberedWords(44));
  EXPECT_EQ(takeSentWords().size(), 4u);
  EXPECT_DOUBLE_EQ(track->getReadSpeed(), 4.4);
  std::vector<size_t> perSecond;
  for (int s = 0; s < 5; ++s) {
    advance(1000);
    perSecond.push_back(takeSentWords().size());
  }
  // The unused fraction is carried on: 4.4 gives 4 and leaves 0.4, then 4.8 gives 4, 5.2 gives 5
  // and leaves 0.2, 4.6 gives 4, and 5.0 gives 5.
  EXPECT_EQ(perSecond, (std::vector<size_t>{4, 4, 5, 4, 5}));
}

TEST_F(SingleCaptionTrackTest, BacklogOfFortyRaisesTheSpeed) {
  struct Case {
    int words;
    double speed;
    size_t warnings;
  };
  // Four words go out at once, so 43 leave 39 waiting and 44 leave 40, the first count that raises
  // the speed, by a tenth to 4.4.
  const Case kCases[] = {{43, 4.0, 0}, {44, 4.4, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.words);
    makeTrack();
    // Cleared after makeTrack so that just the lines caused by this case's words are counted.
    log.lines.clear();
    sayWords(0, NumberedWords(c.words));
    EXPECT_DOUBLE_EQ(track->getReadSpeed(), c.speed);
    EXPECT_EQ(log.countContaining("WARNING: total words waiting in read speed queue has reached 40."), c.warnings);
    EXPECT_EQ(log.countContaining("INFO: increased read speed!"), c.warnings);
    track.reset();
    conn.commands.clear();
  }
}

TEST_F(SingleCaptionTrackTest, SpeedRisesAtMostEveryTwentySecondsAndFallsOnceDrained) {
  makeTrack();
  sayWords(0, NumberedWords(100));
  std::vector<int> risesAt;
  // The first rise happens inside sayWords, before any time has passed, and counts as second 0.
  if (log.countContaining("INFO: increased read speed!") == 1) risesAt.push_back(0);
  for (int s = 1; s <= 25; ++s) {
    const size_t before = log.countContaining("INFO: increased read speed!");
    advance(1000);
    // Ten new words a second outrun the four or five let out, so the backlog stays above 40 and
    // just the twenty-second limit holds the next rise back. About 350 words said less some 110
    // sent also stay under the queue's bound of 360.
    sayWords(0, NumberedWords(10, 1000 + 10 * s, 1000L * s));
    if (log.countContaining("INFO: increased read speed!") > before) risesAt.push_back(s);
  }
  EXPECT_EQ(risesAt, (std::vector<int>{0, 20}));
  // Two rises of a tenth each: 4 * 1.1 * 1.1 = 4.84.
  EXPECT_NEAR(track->getReadSpeed(), 4.84, 1e-9);
  // While the backlog drains the speed never falls; once it is gone, the
  // speed is the reading speed again.
  double last = track->getReadSpeed();
  size_t sentWhileDraining = 0;
  // The limit of 200 rounds ends the loop should the speed never come back. Comparing doubles
  // exactly works because the speed is set back to the constant itself and not stepped down to it.
  for (int s = 0; s < 200 && track->getReadSpeed() != SingleCaptionTrack::kDefaultWordsPerSecond; ++s) {
    advance(1000);
    sentWhileDraining += takeSentWords().size();
    // The round in which the queue runs dry is left out of the comparison, since there the speed
    // is meant to fall.
    if (track->getReadSpeed() != SingleCaptionTrack::kDefaultWordsPerSecond) {
      EXPECT_GE(track->getReadSpeed(), last);
      last = track->getReadSpeed();
    }
  }
  EXPECT_EQ(track->getReadSpeed(), SingleCaptionTrack::kDefaultWordsPerSecond);
  EXPECT_EQ(log.countContaining("INFO: read speed queue drained; read speed back to 4.000000 words per second"), 1u);
  EXPECT_GT(sentWhileDraining, 0u);
  advance(5000);
  EXPECT_TRUE(takeSentWords().empty()) << "the backlog is gone";
  sayWords(0, NumberedWords(2));
  EXPECT_EQ(takeSentWords().size(), 2u);
  EXPECT_EQ(track->getReadSpeed(), SingleCaptionTrack::kDefaultWordsPerSecond);
  // A new backlog raises it again at once.
  sayWords(0, NumberedWords(50, 5000, 300000));
  EXPECT_NEAR(track->getReadSpeed(), 4.4, 1e-9);
}

// Outside input can fill the queue as fast as it likes: the oldest words
// give way, counted and logged, and what stays goes out in order.
TEST_F(SingleCaptionTrackTest, QueueHoldsAtMostItsBoundDroppingTheOldest) {
  makeTrack();
  // With a bound of 360 this makes 400 words. The 40 oldest go before anything is released, so the
  // first words sent are w41 to w44 and 356 stay waiting.
  const int n = static_cast<int>(SingleCaptionTrack::kMaxWaitingWords) + 40;
  sayWords(0, NumberedWords(n));
  EXPECT_EQ(track->getDroppedWaitingWords(), 40u);
  EXPECT_EQ(log.countContaining("WARNING: read speed queue over 360 words; dropped the 40 oldest (40 in all)"), 1u);
  EXPECT_EQ(takeSentWords(), Names(41, 44));
  // 356 + 10 = 366 is 6 over the bound, so w45 to w50 are dropped from the front of a list that is
  // already partly sent, and the next second begins with w51.
  sayWords(0, NumberedWords(10, n + 1, 300L * n));
  EXPECT_EQ(track->getDroppedWaitingWords(), 46u);
  EXPECT_EQ(log.countContaining("dropped the 6 oldest (46 in all)"), 1u) << "a partly dropped list keeps its newest words";
  advance(1000);
  EXPECT_EQ(takeSentWords(), Names(51, 54));
}

TEST_F(SingleCaptionTrackTest, TestModeLiftsTheLimit) {
  providerParams.testMode = true;
  makeTrack();
  sayWords(0, NumberedWords(30));
  EXPECT_EQ(takeSentWords(), Names(1, 30));
}

TEST_F(SingleCaptionTrackTest, ListWithoutALastWordIsNotQueued) {
  makeTrack();
  WordList empty;
  // The list has size 1 but its last entry is a null pointer, so a check of the size alone would
  // let it through.
  empty.addWord(std::shared_ptr<WordInfo>());
  sayWords(0, empty);
  EXPECT_TRUE(conn.commands.empty());
  EXPECT_EQ(log.countContaining("TEST: pushing wordslist with size 1 and empty word at end?"), 1u);
}

// --- Speaker marks -----------------------------------------------------------

TEST_F(SingleCaptionTrackTest, TimeBasedSpeakerLabels) {
  struct Case {
    const char* name;
    std::vector<std::pair<long, std::string>> marks;  // audio clock (ms) of each mark, label
    std::vector<std::shared_ptr<WordInfo>> first;
    std::vector<std::shared_ptr<WordInfo>> second;  // a later list
    std::vector<std::string> shown;
  };
  // A label is shown with a colon, an empty one as ">>", and the word behind it gets a capital;
  // words without a label keep their small letter. An early mark still counts at 3 s before the
  // word but not at 6 s, and a refused one does not come back for a later list.
  const Case kCases[] = {
      {"a mark 3 s early labels the first word",
       {{7000, "Host"}},
       {W("hello", 10000, 10300), W("there", 10400, 10700)},
       {},
       {"Host:", "Hello", "there"}},
      {"a mark 6 s early is refused and dropped",
       {{4000, "Host"}},
       {W("hello", 10000, 10300)},
       {W("again", 20000, 20300)},
       {"hello", "again"}},
      {"a mark inside a word labels it", {{10350, "Guest"}}, {W("so", 10000, 10200), W("hello", 10300, 10600)}, {},
       {"so", "Guest:", "Hello"}},
      {"an empty label is a speaker change", {{10100, ""}}, {W("hello", 10000, 10300)}, {}, {">>", "Hello"}},
      {"two marks in one word: the second labels the next word",
       {{10050, "A"}, {10100, "B"}},
       {W("one", 10000, 10300), W("two", 10400, 10700), W("three", 10800, 11000)},
       {},
       {"A:", "One", "B:", "Two", "three"}},
      {"a mark after the list waits for the next one",
       {{15000, "Host"}},
       {W("hello", 10000, 10300)},
       {W("again", 15100, 15400)},
       {"hello", "Host:", "Again"}},
  };
  // Marks lie on channel 0's audio clock and label any channel's words.
  for (unsigned channels : {1u, 2u}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (channels == 2 ? ", words of channel 1" : ", one channel"));
      makeTrack(channels);
      // With two channels the words come from channel 1 while the marks are still set on channel
      // 0's clock.
      const size_t speaking = channels - 1;
      for (const auto& [ms, label] : c.marks) {
        // The mark takes its time from the audio clock at the moment of the call, so the clock has
        // to be set first.
        probe(0).setAudioClock(At(ms));
        track->markSpeakerChangeOnTimeline(label);
      }
      // Labels change the words themselves: each run gets copies.
      sayWords(speaking, CopiesOf(c.first));
      if (!c.second.empty()) {
        advance(1000);
        sayWords(speaking, CopiesOf(c.second));
      }
      advance(3000);
      EXPECT_EQ(takeSentWords(), c.shown);
      track.reset();
    }
  }
}

TEST_F(SingleCaptionTrackTest, LabelOffsetOutOfRangeBecomesTen) {
  for (double offset : {12.0, -1.0}) {
    SCOPED_TRACE(offset);
    makeTrack();
    // Each refused value would show: an offset of 12 puts the mark at 3000, one second before
    // "before", which would then take the label, and -1 puts it at 16000, after both words.
    track->setSpeakerChangeTriggerOffset(offset);
    probe(0).setAudioClock(At(15000));
    track->markSpeakerChangeOnTimeline("Host");  // lands at 5000
    sayWords(0, ListOf({W("before", 4000, 4900), W("hello", 5000, 5300)}));
    EXPECT_EQ(takeSentWords(), (std::vector<std::string>{"before", "Host:", "Hello"}));
    track.reset();
  }
}

// --- Hold-back between channels ------------------------------------------------

TEST_F(SingleCaptionTrackTest, WordsWaitWhileTheOtherChannelSpeaks) {
  // A word is held if the other channel was active in the 500 ms before its start, but not
  // counting time before the end of the last word sent. In the third case the span shrinks from
  // 1700-2200 to 2100-2200, where channel 1 is silent; in the fourth it is 1600-1900, where it
  // still speaks.
  struct Case {
    const char* name;
    long alreadySentEndMs;  // a list of channel 0 sent before; 0 for none
    long wordStartMs;
    bool held;
  };
  // Channel 1 speaks from 0 to 2000 ms.
  const Case kCases[] = {
      {"channel 1 active in the 500 ms before the word", 0, 1500, true},
      {"channel 1 active up to 500 ms before the word", 0, 2500, false},
      {"channel 1 active only before the last word sent", 2100, 2200, false},
      {"channel 1 active after the last word sent", 1600, 1900, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    makeTrack(2);
    // The level history of each case starts where the clock stands.
    const long base = (clock.now() - At(0)).total_milliseconds();
    feedLevels(0, 250, 0);
    // A level stands for 20 ms, so 100 loud and 150 quiet ones are 2 s of speech and 3 s of
    // silence.
    feedLevels(1, 100, 150);
    if (c.alreadySentEndMs > 0) {
      // sayWords gets past the hold-back: in the last case this word goes out at once although
      // channel 1 is speaking. The tested word therefore has to come through sayResult.
      sayWords(0, ListOf({W("first", base + c.alreadySentEndMs - 200, base + c.alreadySentEndMs)}));
      ASSERT_EQ(takeSentWords(), std::vector<std::string>{"first"});
    }
    sayResult(0, Result({W("hello", base + c.wordStartMs, base + c.wordStartMs + 200)}));
    const std::vector<std::string> now = takeSentWords();
    EXPECT_EQ(now.empty(), c.held);
    if (c.held) {
      // Held words stay in the recogniser track's buffer and have not yet reached the read-speed
      // queue.
      EXPECT_TRUE(track->getAsrTrack(0)->getBufferedWords().hasWords());
      // Released by the recogniser track's hold-back timer.
      advance(1000);
      EXPECT_EQ(takeSentWords().size(), 1u);
    }
    track.reset();
    conn.commands.clear();
  }
}

// Each channel's words reach the encoder in its recogniser's order, whichever
// exit lets held words out: the next result, the hold-back timer (or the
// formatter's speaker change, which asks for them while the caption track
// outputs another channel's list), or the numbers timer.
TEST_F(SingleCaptionTrackTest, EachChannelKeepsItsRecognisersOrderThroughEveryExit) {
  // One result of one channel, given after the clock has moved on by advanceBeforeMs; a step with
  // 0 arrives in the same instant as the one before.
  struct Step {
    long advanceBeforeMs;
    size_t channel;
    std::vector<std::pair<const char*, long>> words;  // text, start (ms); 200 ms each
  };
  struct Case {
    const char* name;
    uint32_t bufferTimeoutMs;
    std::vector<Step> steps;
    std::vector<std::string> a;
    std::vector<std::string> b;
  };
  // Four words use up the first second's budget, so the lists that follow at once have to queue.
  // They end at 950 ms, before A starts to speak.
  const std::vector<std::pair<const char*, long>> kB1to4 = {{"b1", 0}, {"b2", 250}, {"b3", 500}, {"b4", 750}};
  // "b5" at 2500 is held because A speaks until 2600. "b6" at 3200 looks back to 2700, finds A
  // silent and would be free to go, so it would overtake "b5" unless the held word were let out
  // first.
  const Case kCases[] = {
      {"result: the next result of the channel lets its held word out first",
       1000,
       {{0, 1, kB1to4},
        {0, 0, {{"a1", 1600}, {"a2", 1850}}},
        {0, 0, {{"a3", 2100}, {"a4", 2300}}},
        {100, 1, {{"b5", 2500}}},
        {0, 1, {{"b6", 3200}}}},
       {"a1", "a2", "a3", "a4"},
       {"b1", "b2", "b3", "b4", "b5", "b6"}},
      {"hold-back timer and speaker change: the released words queue behind the list being drawn",
       1000,
       {{0, 1, kB1to4},
        {0, 0, {{"a1", 1600}, {"a2", 1850}}},
        {0, 0, {{"a3", 2100}, {"a4", 2300}}},
        {100, 1, {{"b5", 2500}}}},
       {"a1", "a2", "a3", "a4"},
       {"b1", "b2", "b3", "b4", "b5"}},
      {"numbers timer: the held words go out before the number",
       5000,
       {{0, 1, kB1to4}, {100, 1, {{"b5", 2500}}}, {0, 1, {{"twenty", 2750}}}, {8000, 0, {{"a1", 3400}}}},
       {"a1"},
       {"b1", "b2", "b3", "b4", "b5", "twenty"}},
  };
  // Speaker changes and sentence starts may add capitals and marks to a word, so these are taken
  // off before comparing.
  const auto norm = [](std::string w) {
    while (!w.empty() && WordInfo::charIsPunct(w.back())) w.pop_back();
    // std::tolower needs a value in the range of unsigned char; a plain negative char would be
    // undefined behaviour.
    for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return w;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    makeTrack(2, {"A", "B"});
    // makeTrack builds new recogniser tracks for each case, so the timeout is set after it. The
    // longer 5000 ms of the last case keeps "b5" held so that the number's timer can be the way
    // out.
    track->getAsrTrack(1)->sendBufferTimeout = c.bufferTimeoutMs;
    const long base = (clock.now() - At(0)).total_milliseconds();
    // A speaks from 1500 to 2600 ms; B to 1000 ms and from 2400 to 3600 ms.
    feedLevelRuns(0, {{false, 75}, {true, 55}, {false, 40}, {true, 25}, {false, 5}});
    feedLevelRuns(1, {{true, 50}, {false, 70}, {true, 60}, {false, 20}});
    for (const Step& step : c.steps) {
      advance(step.advanceBeforeMs);
      std::vector<std::shared_ptr<WordInfo>> words;
      for (const auto& [text, startMs] : step.words) words.push_back(W(text, base + startMs, base + startMs + 200));
      sayResult(step.channel, Result(words));
    }
    advance(10000);
    std::vector<std::string> shown;
    for (const std::string& w : SentWords(conn.takeCommands())) shown.push_back(norm(w));
    // How the two channels mix is left open; just the order within each is compared. The labels
    // become "a" and "b", match no word and drop out, while a lost or doubled word makes the lists
    // differ.
    for (const auto& mine : {c.a, c.b}) {
      std::vector<std::string> order;
      for (const std::string& w : shown) {
        if (std::find(mine.begin(), mine.end(), w) != mine.end()) order.push_back(w);
      }
      EXPECT_EQ(order, mine) << testing::PrintToString(shown);
    }
    track.reset();
  }
}

// --- Standby and resume marks --------------------------------------------------

TEST_F(SingleCaptionTrackTest, StandbyDropsTheNextListAndResumeWaitsForItsMark) {
  makeTrack();
  probe(0).setAudioClock(At(0));
  track->setStandbyTimeMarker(0);
  // The words lie past the mark at 0, so this list starts the standby and is itself not sent.
  sayWords(0, ListOf({W("dropped", 1000, 2000)}));
  EXPECT_EQ(conn.standbyAsked, 1);
  EXPECT_TRUE(track->inStandby());
  EXPECT_TRUE(takeSentWords().empty());

  probe(0).setAudioClock(At(5000));
  track->setResumeTimeMarker(0);
  advance(1000);
  // Ends at 4000, before the resume mark at 5000, so the standby goes on.
  sayWords(0, ListOf({W("formatted", 3000, 4000)}));
  EXPECT_EQ(conn.resumeAsked, 0);
  EXPECT_TRUE(conn.commands.empty()) << "in standby nothing is sent";
  advance(1000);
  // Runs from 4500 to 5500 and so reaches the mark. The list that ends the standby is itself
  // shown.
  sayWords(0, ListOf({W("shown", 4500, 5500)}));
  EXPECT_EQ(conn.resumeAsked, 1);
  EXPECT_FALSE(track->inStandby());
  EXPECT_EQ(takeSentWords(), std::vector<std::string>{"shown"});
  EXPECT_FALSE(track->getLastSentCaptions().is_special());
}

TEST_F(SingleCaptionTrackTest, ResumeMarkAfterAPendingStandbyMark) {
  makeTrack();
  probe(0).setAudioClock(At(0));
  track->setStandbyTimeMarker(0);
  probe(0).setAudioClock(At(5000));
  track->setResumeTimeMarker(0);
  // The later resume mark is dealt with before the standby mark at 0: "one" does not reach 5000
  // and goes out, "two" reaches it and uses it up with no standby to leave, and then "three" meets
  // the standby mark.
  sayWords(0, ListOf({W("one", 1000, 2000)}));
  advance(1000);
  sayWords(0, ListOf({W("two", 4500, 5500)}));
  EXPECT_EQ(takeSentWords(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(conn.resumeAsked, 0) << "the resume found no standby";
  advance(1000);
  sayWords(0, ListOf({W("three", 6000, 6500)}));
  EXPECT_TRUE(track->inStandby());
  EXPECT_EQ(conn.standbyAsked, 1);
  EXPECT_TRUE(takeSentWords().empty());
}

TEST_F(SingleCaptionTrackTest, RefusedStandbyIsRetriedByTheNextList) {
  makeTrack();
  // With this answer the mark stays set, so "a" and "b" each ask again, and both are dropped
  // although the track is not in standby.
  conn.standbyAnswer = StandbyEntry::kNotYet;
  track->setStandbyTimeMarker(0);
  sayWords(0, ListOf({W("a", 1000, 1200)}));
  advance(1000);
  sayWords(0, ListOf({W("b", 2000, 2200)}));
  EXPECT_EQ(conn.standbyAsked, 2);
  EXPECT_FALSE(track->inStandby());
  conn.standbyAnswer = StandbyEntry::kEntered;
  advance(1000);
  sayWords(0, ListOf({W("c", 3000, 3200)}));
  EXPECT_EQ(conn.standbyAsked, 3);
  EXPECT_TRUE(track->inStandby());
  EXPECT_TRUE(takeSentWords().empty()) << "the lists of the attempts are dropped";
}

// A standby entry that waits for the encoder: the lists that reach output
// meanwhile neither start a second entry nor go out; a refused entry leaves
// the mark for the next list.
TEST_F(SingleCaptionTrackTest, ListsDuringAWaitingStandbyEntryAreDropped) {
  makeTrack();
  conn.standbyAnswer = StandbyEntry::kWaiting;
  track->setStandbyTimeMarker(0);
  sayWords(0, ListOf({W("first", 1000, 1200)}));
  EXPECT_EQ(conn.standbyAsked, 1);
  EXPECT_FALSE(track->inStandby());
  advance(1000);
  sayWords(0, ListOf({W("during", 1500, 1700)}));
  EXPECT_EQ(conn.standbyAsked, 1);
  // The test plays the encoder's answer. False ends the wait but keeps the mark, so the next list
  // asks a second time; true further down completes the entry.
  track->finishStandbyEntry(false);
  EXPECT_FALSE(track->inStandby());
  advance(1000);
  sayWords(0, ListOf({W("again", 2500, 2700)}));
  EXPECT_EQ(conn.standbyAsked, 2) << "the mark stayed";
  track->finishStandbyEntry(true);
  EXPECT_TRUE(track->inStandby());
  advance(1000);
  sayWords(0, ListOf({W("after", 3500, 3700)}));
  EXPECT_EQ(conn.standbyAsked, 2);
  EXPECT_TRUE(takeSentWords().empty());
}

TEST_F(SingleCaptionTrackTest, ResumeImmediate) {
  makeTrack();
  track->resumeImmediate();
  EXPECT_EQ(conn.resumeAsked, 0) << "not in standby";
  track->setStandbyTimeMarker(0);
  sayWords(0, ListOf({W("a", 1000, 1200)}));
  ASSERT_TRUE(track->inStandby());
  // A refused resume leaves the track in standby, so captions stay off until a later attempt
  // succeeds.
  conn.resumeAnswer = false;
  track->resumeImmediate();
  EXPECT_TRUE(track->inStandby());
  // The mark set by the failed attempt retries at the next list.
  conn.resumeAnswer = true;
  probe(0).setAudioClock(At(1500));
  advance(1000);
  sayWords(0, ListOf({W("back", 2000, 2300)}));
  EXPECT_FALSE(track->inStandby());
  EXPECT_EQ(takeSentWords(), std::vector<std::string>{"back"});
}

// --- Output while the connection is down -------------------------------------

TEST_F(SingleCaptionTrackTest, HeldCaptionsGoOutFirstAndInOrder) {
  makeTrack();
  conn.ready = false;
  sayWords(0, NumberedWords(2, 1));
  advance(1000);
  sayWords(0, NumberedWords(2, 3));
  EXPECT_TRUE(conn.commands.empty());
  // A special time means that nothing has been sent yet; holding a caption does not count as
  // sending it.
  EXPECT_TRUE(track->getLastSentCaptions().is_special());
  // The connection coming back sends nothing by itself here; the held commands leave together with
  // the next list.
  conn.ready = true;
  advance(1000);
  sayWords(0, NumberedWords(2, 5));
  EXPECT_EQ(conn.commands.size(), 3u) << "each held command whole, then the new one";
  EXPECT_EQ(takeSentWords(), Names(1, 6));
  // The send time is that of the engine clock, two steps of 1000 ms after the start, and not the
  // time at which the words were held.
  EXPECT_EQ(track->getLastSentCaptions(), At(2000));
  advance(1000);
  sayWords(0, NumberedWords(1, 7));
  EXPECT_EQ(takeSentWords(), Names(7, 7)) << "nothing held twice";
}

TEST_F(SingleCaptionTrackTest, HoldBoundsDropTheOldestAndCountThem) {
  struct Case {
    const char* name;
    unsigned maxAgeSecs;
    size_t maxBytes;
    long gapMs;
    std::vector<std::string> sent;
    const char* dropped;
  };
  // In the size case two commands with 20 letters each already pass 50 bytes, so the second word
  // pushes out the first and the third pushes out the second. In the age case the first command is
  // 45 s old when the connection returns.
  const Case kCases[] = {
      // Held at 0, 15 and 30 s, sent at 45 s: 30 s old is not older than 30 s.
      {"older than the age bound", 30, 64 * 1024, 15000, {"bbbbbbbbbbbbbbbbbbbb", "cccccccccccccccccccc", "dddd"},
       "dropped 1 caption commands"},
      {"past the size bound", 30, 50, 1000, {"cccccccccccccccccccc", "dddd"}, "dropped 1 caption commands"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    params.holdBufferMaxAgeSecs = c.maxAgeSecs;
    params.holdBufferMaxBytes = c.maxBytes;
    makeTrack();
    log.lines.clear();
    conn.ready = false;
    long t = 0;
    for (const char* word : {"aaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbb", "cccccccccccccccccccc"}) {
      sayWords(0, ListOf({W(word, t, t + 500)}));
      advance(c.gapMs);
      t += c.gapMs;
    }
    conn.ready = true;
    sayWords(0, ListOf({W("dddd", t, t + 500)}));
    EXPECT_EQ(takeSentWords(), c.sent);
    EXPECT_GE(log.countContaining(c.dropped), 1u);
    track.reset();
  }
}

TEST_F(SingleCaptionTrackTest, InStandbyCaptionsAreDroppedNotHeld) {
  makeTrack();
  track->setStandbyTimeMarker(0);
  sayWords(0, ListOf({W("a", 1000, 1200)}));
  ASSERT_TRUE(track->inStandby());
  conn.ready = false;
  probe(0).setAudioClock(At(10000));
  track->setResumeTimeMarker(0);
  // Said in standby with the connection down. Had it been held like the captions of the tests
  // above, it would come out ahead of "back".
  sayWords(0, ListOf({W("dropped", 2000, 2200)}));
  conn.ready = true;
  advance(1000);
  sayWords(0, ListOf({W("back", 10000, 10300)}));
  EXPECT_EQ(takeSentWords(), std::vector<std::string>{"back"});
}

// --- Screen erase ----------------------------------------------------------------

std::string ArchiveText(RotatingLog& archive, const std::string& dir, const std::string& app) {
  // The file is read straight after this, so lines still on their way to it must be written first.
  archive.waitUntilWritten();
  return voro_test::ReadFile(RotatingLog::logFileName(dir, app, asr_test::kClockStart.date()));
}

// The hex words of every archived line, in order.
std::vector<std::string> ArchivedPairs(const std::string& text) {
  std::vector<std::string> pairs;
  const std::regex word("\\b[0-9a-f]{4}\\b");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // What stands before the tab is skipped, so that a four-digit group there is not taken for a
    // caption word; a line without a tab has no caption words.
    const std::string rest = line.substr(tab + 1);
    // The iterator keeps pointing into the searched text, so the text has to be a named string
    // that outlives the loop.
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), word); it != std::sregex_iterator(); ++it) {
      pairs.push_back(it->str());
    }
  }
  return pairs;
}

std::vector<std::string> PairsWithParity(const std::string& bytes) {
  // The archive holds the bytes with parity set, so the expected ones get it too: 14 2c becomes
  // "942c", since 14 has two bits set and 2c already three.
  const std::string odd = SingleCaptionTrack::oddparity608(bytes);
  std::vector<std::string> pairs;
  for (size_t i = 0; i + 1 < odd.size(); i += 2) {
    char hex[8];
    // Without the casts a byte above 7f could be sign-extended and print as eight digits.
    std::snprintf(hex, sizeof hex, "%02x%02x", static_cast<unsigned char>(odd[i]), static_cast<unsigned char>(odd[i + 1]));
    pairs.push_back(hex);
  }
  return pairs;
}

TEST_F(SingleCaptionTrackTest, EraseSendsPendingBytesFirstAndArchivesBoth) {
  struct Case {
    const char* name;
    display_style style;
    std::string erase;
  };
  // In CEA-608 14 2c erases the displayed memory and 14 2e the non-displayed one. Pop-on builds
  // its captions in the second, so it has to clear both.
  const Case kCases[] = {{"roll-up", ROLLUP, "\x14\x2c"}, {"pop-on", POPON, "\x14\x2c\x14\x2e"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    formatterParams.displayStyle = c.style;
    params.eraseScreen = true;
    // The chunks and the archive log both run on the test's clock, so the file carries the date
    // that ArchiveText looks for.
    chunks = SccPChunkerCollection(&EngineNow);
    archiveLog = std::make_shared<RotatingLog>();
    archiveLog->setClock(&EngineNow);
    const std::string app = std::string("erase_") + (c.style == POPON ? "popon" : "rollup");
    archiveLog->setup(dir.path(), app);
    makeTrack();
    // Nothing drawn yet: what is pending is the formatter's opening commands.
    const std::string pending = track->getCaptionFormatter()->get608();
    ASSERT_FALSE(pending.empty());
    // Going into standby is what triggers the erase; the word said for it is dropped and draws
    // nothing.
    track->setStandbyTimeMarker(0);
    sayWords(0, ListOf({W("dropped", 1000, 1200)}));
    ASSERT_TRUE(track->inStandby());
    ASSERT_EQ(conn.commands.size(), 2u);
    EXPECT_EQ(Inserted608({conn.commands[0]}), pending);
    EXPECT_EQ(Inserted608({conn.commands[1]}), c.erase);
    track->sendArchiveToFile(0);
    std::vector<std::string> expected = PairsWithParity(pending);
    for (const auto& p : PairsWithParity(c.erase)) expected.push_back(p);
    EXPECT_EQ(ArchivedPairs(ArchiveText(*archiveLog, dir.path(), app)), expected);
    track.reset();
    archiveLog->closeLogWithFlush(false);
    conn.commands.clear();
  }
}

TEST_F(SingleCaptionTrackTest, ShutdownErasesOnce) {
  params.eraseScreen = true;
  makeTrack();
  sayWords(0, NumberedWords(2));
  conn.commands.clear();
  track->shutdown();
  ASSERT_EQ(conn.commands.size(), 1u) << "nothing was pending";
  EXPECT_EQ(Inserted608(conn.commands), "\x14\x2c");
  // A second shut-down must do no harm: it neither sends another erase nor fails on the recogniser
  // tracks that are already gone.
  track->shutdown();
  EXPECT_EQ(conn.commands.size(), 1u);
  EXPECT_EQ(track->getAsrTrack(0), nullptr);
}

// At shut-down nothing spoken is lost: the word a phrase may still take, an
// unfinished number and the queue beyond the reading speed go out, in
// order, before the final erase.
TEST_F(SingleCaptionTrackTest, ShutdownLetsOutEveryHeldWordBeforeTheErase) {
  // The locale is global to the program, so it is put back at the end to keep it from reaching
  // other tests.
  modelDataLocale = boost::locale::generator()("en_US.UTF-8");
  SubstitutionTrees trees;
  // With this phrase known, a closing "new" is held back in case "york" follows. It never comes,
  // so the word must go out unchanged.
  ASSERT_TRUE(trees.addPhrase("new york", "NYC", true));
  params.substSensTreeRoot = trees.caseSensitiveRoot();
  params.substInsensTreeRoot = trees.caseInsensitiveRoot();
  params.eraseScreen = true;
  makeTrack();
  std::vector<std::shared_ptr<WordInfo>> words;
  for (int i = 1; i <= 8; ++i) words.push_back(W("w" + std::to_string(i), 300L * i, 300L * i + 250));
  words.push_back(W("new", 2700, 2950));
  sayResult(0, Result(words));
  // By now words wait in three places: w5 to w8 in the read-speed queue, "new" for its phrase and
  // "twenty" for the rest of a number. Shut-down has to empty them in the order spoken.
  sayResult(0, Result({W("twenty", 3000, 3250)}));
  EXPECT_EQ(takeSentWords().size(), 4u) << "the reading speed let four out";
  track->shutdown();
  ASSERT_GE(conn.commands.size(), 2u);
  EXPECT_EQ(Inserted608({conn.commands.back()}), "\x14\x2c") << "the erase comes last";
  conn.commands.pop_back();
  EXPECT_EQ(takeSentWords(), (std::vector<std::string>{"w5", "w6", "w7", "w8", "new", "twenty"}));
  modelDataLocale = std::locale();
}

TEST_F(SingleCaptionTrackTest, NoEraseWithoutTheSettingInRollUp) {
  makeTrack();
  // Nothing was said and the erase setting was not turned on, so shut-down has nothing to send.
  track->shutdown();
  EXPECT_TRUE(conn.commands.empty());
}

// --- Newfor --------------------------------------------------------------------

TEST_F(SingleCaptionTrackTest, NewforOutputGoesAsTeletextCommands) {
  // The track and the formatter each have a switch of their own, and the test turns on both so
  // that the formatter's output suits the commands the track sends.
  params.useNewfor = true;
  params.teletextPage = 0x888;
  params.baseModel = "en-US";
  params.eraseScreen = true;
  formatterParams.useNewfor = true;
  placement = CaptionPlacement(23, 2, 32, 0, true);
  makeTrack();
  sayWords(0, NumberedWords(2));
  ASSERT_FALSE(conn.commands.empty());
  EXPECT_EQ(static_cast<unsigned char>(conn.commands.front()[0]), 0x0E) << "set page first";
  bool bSetBuffer = false;
  for (const auto& c : conn.commands) bSetBuffer = bSetBuffer || static_cast<unsigned char>(c[0]) == 0x0F;
  EXPECT_TRUE(bSetBuffer);
  conn.commands.clear();
  track->shutdown();
  ASSERT_EQ(conn.commands.size(), 1u);
  EXPECT_EQ(conn.commands[0], std::string(1, '\x18')) << "clear subtitle";
}

// --- Settings, channels and the first provider -----------------------------------

TEST_F(SingleCaptionTrackTest, ChannelTableFromTheSettings) {
  params.bColorModeNoNewLine = true;
  params.vnColors = {0, 3, 5};
  makeTrack(3, {"Host"});
  EXPECT_EQ(track->getChannelNameTag(0), "Host");
  EXPECT_EQ(track->getChannelColor(0), 0u) << "a labelled channel takes no colour";
  EXPECT_EQ(track->getChannelColor(1), 3u);
  EXPECT_EQ(track->getChannelColor(2), 5u);
  EXPECT_TRUE(track->getChannelEnabled(2));
  // Channels beyond the three that were made answer as disabled, with an empty tag or a null
  // track, instead of failing.
  EXPECT_FALSE(track->getChannelEnabled(3));
  EXPECT_FALSE(track->getChannelEnabled(6));
  EXPECT_EQ(track->getChannelNameTag(7), "");
  EXPECT_EQ(track->getEngine(), "caption-probe");
  EXPECT_EQ(log.countContaining("TRACE: initializing multi channel audio listen mode"), 1u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(track->getAsrTrack(i), nullptr);
  EXPECT_EQ(track->getAsrTrack(3), nullptr);

  track->deleteChannel(2);
  EXPECT_FALSE(track->getChannelEnabled(2));
  EXPECT_EQ(track->getChannelColor(2), 0u);
  // Run again after the deletion, this still succeeds with the two channels left and leaves no
  // recogniser track for the deleted one.
  EXPECT_TRUE(track->initAsr());
  EXPECT_EQ(track->getAsrTrack(2), nullptr) << "a disabled channel's track is shut down";
}

TEST_F(SingleCaptionTrackTest, FirstProviderTakesRecoveredCaptionsAndCorpus) {
  makeTrack();
  track->sendRecoveredCaptions("caption text");
  EXPECT_TRUE(track->updateCustomCorpusPhrases("Alice\nBob"));
  EXPECT_EQ(probe(0).recovered, std::vector<std::string>{"caption text"});
  EXPECT_EQ(probe(0).corpus, std::vector<std::string>{"Alice\nBob"});
  EXPECT_FALSE(track->isActive());
  probe(0).active = true;
  EXPECT_TRUE(track->isActive());
  // Switched off again so that the next check rests on the connection alone: either one is enough
  // to make the track active.
  probe(0).active = false;
  conn.activeOrPending = true;
  EXPECT_TRUE(track->isActive());
  // Without its first provider the track has nobody to hand the phrases to and says so by
  // returning false.
  track->shutdownTrack(0);
  EXPECT_FALSE(track->updateCustomCorpusPhrases("x"));
}

TEST_F(SingleCaptionTrackTest, TrackGoneWhileTheFormatterKnewIt) {
  makeTrack(2, {"A", "B"});
  sayWords(1, NumberedWords(1));
  // A change of speaker makes the formatter ask the former speaker for held words, and here that
  // speaker is shut down between its own words and the change.
  track->shutdownTrack(1);
  advance(1000);
  // The formatter must not reach the gone speaker at the change.
  sayWords(0, NumberedWords(1, 2));
  EXPECT_EQ(takeSentWords(), (std::vector<std::string>{"B", "w1", "A", "w2"}));
}

TEST_F(SingleCaptionTrackTest, AudioMapListsEachChannelsLevel) {
  makeTrack(2);
  feedLevels(0, 25, 0);   // 500 ms loud
  feedLevels(1, 0, 25);
  advance(1000);
  const std::string csvPath = dir.file("speakers.csv");
  // Printing goes to standard output, so it is captured just around the call and read back before
  // the checks.
  testing::internal::CaptureStdout();
  track->printAudioMap(csvPath);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Time 2026-Dec-15 09:00:00, 1 mics active, loudest is index 0"), std::string::npos) << out;
  // The list of active channels gets a new line when it changes: channel 0 falls silent after 25
  // levels of 20 ms, at half a second.
  EXPECT_NE(out.find("Time 2026-Dec-15 09:00:00.500000, 0 mics active\n"), std::string::npos) << out;
  const std::string csv = voro_test::ReadFile(csvPath);
  // rfind with position 0 tests that the file starts with this row. After the time comes one
  // column for each channel, and rows end with a carriage return and a line feed.
  EXPECT_EQ(csv.rfind("2026-Dec-15 09:00:00,5000.000000,50.000000,\r\n", 0), 0u) << csv;
  EXPECT_NE(csv.find("2026-Dec-15 09:00:01,0.000000,0.000000,\r\n"), std::string::npos) << csv;
}

TEST(SingleCaptionTrackNoConnection, BuildsNothing) {
  RecordingLog log;
  VoroAPI::SetVoroAPILogPrinter(&log);
  {
    // The track lives in a block of its own so that its destructor still logs to the recording
    // log.
    SingleCaptionTrackInitParams params;
    SingleCaptionTrack track(nullptr, &params);
    EXPECT_FALSE(track.initAsr());
    EXPECT_FALSE(track.isActive());
    EXPECT_EQ(track.getCaptionFormatter(), nullptr);
  }
  // The printer is global and points at a local object, so the default one must be back before
  // that object goes.
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  EXPECT_EQ(log.countContaining("ERROR: Voro Connection pointer null!"), 1u);
}

// --- CEA-608 byte helpers ----------------------------------------------------------

TEST(CaptionBytes, FixPairings) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A 00 is put in where a control pair would start at an odd position, so 41 14 2c becomes 41 00
  // 14 2c, and at the end of an odd length. The sequence from 7f on moves as one piece, with no
  // filler inside it. Lengths are given because a 00 would otherwise end the string.
  const Case kCases[] = {
      {"control pair at an odd position", std::string("\x41\x14\x2c", 3), std::string("\x41\x00\x14\x2c", 4)},
      {"odd length", "\x41", std::string("\x41\x00", 2)},
      {"already paired", std::string("\x14\x2c\x41\x42", 4), std::string("\x14\x2c\x41\x42", 4)},
      {"escape kept whole", std::string("\x41\x7f\x10\x20\x15", 5), std::string("\x41\x00\x7f\x10\x20\x15", 6)},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(voro_test::Hex(SingleCaptionTrack::fixpairings608(c.in)), voro_test::Hex(c.out));
  }
}

TEST(CaptionBytes, OddParity) {
  // The top bit is set anew from the lower seven: 41 has two bits set and becomes c1, and 00
  // becomes 80. A top bit already there is ignored: 80 stays 80, while ff has seven lower bits
  // set, an odd number, and becomes 7f.
  EXPECT_EQ(voro_test::Hex(SingleCaptionTrack::oddparity608(std::string("\x14\x2c\x41\x00\x80\xff", 6))),
            voro_test::Hex(std::string("\x94\x2c\xc1\x80\x80\x7f", 6)));
}

}  // namespace
