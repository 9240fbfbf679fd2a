// The recogniser track on a real I/O context: the factory, the road of a
// result (acceptance, level gate, punctuation, spoken numbers, substitution)
// to the words callback, the hold-back buffer and number timers, the rate
// timer, and how provider callbacks reach the track.
#include <gtest/gtest.h>

#include <thread>

#include <boost/locale/generator.hpp>

#include "ModelDataLocale.h"
#include "SubstitutionTree.h"
#include "TrackTestSupport.h"

namespace {

using namespace track_test;

class AsrTrackTest : public TrackFixture {};

TEST_F(AsrTrackTest, ResultsReachTheCallbackAsCaptionWords) {
  makeFakeTrack();
  struct Step {
    const char* name;
    FakeProviderMessage result;
    std::vector<std::string> sent;
  };
  const Step kSteps[] = {
      {"the first words open a sentence", Result({W("hello", 0, 300), W("world", 400, 700)}), {"Hello world"}},
      {"a long pause starts the next sentence",
       Result({W("how", 2000, 2200), W("are", 2300, 2500), W("you", 2600, 2900)}),
       {"How are you"}},
      {"words already captioned are not sent again", Result({W("are", 2300, 2500), W("you", 2600, 2900)}), {}},
      {"a repeated filler is dropped", Result({W("the", 3000, 3100), W("the", 3150, 3250), W("end", 3300, 3600)}),
       {"the end"}},
      {"spoken percentages become figures",
       Result({W("up", 3700, 3900), W("ten", 4000, 4200), W("percent", 4250, 4600)}),
       {"up 10%"}},
      {"a result with nothing new sends nothing", Result({}), {}},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    say(s.result);
    EXPECT_EQ(takeSent(), s.sent);
  }
}

TEST_F(AsrTrackTest, SentenceEndReachesWordsAlreadySent) {
  makeFakeTrack();
  WordList first;
  track->set_send_words_function([&](WordList& words) {
    if (!first.hasWords()) first = words;
  });
  say(Result({W("hello", 0, 300), W("world", 400, 700)}));
  ASSERT_EQ(Joined(first), "Hello world");
  // The pause before the next word ends the sentence on the shared record.
  say(Result({W("again", 2000, 2300)}));
  EXPECT_EQ(Joined(first), "Hello world.");
}

TEST_F(AsrTrackTest, UnfinishedNumberIsReleasedAfterItsTimer) {
  makeFakeTrack();
  say(Result({W("it", 0, 100), W("is", 200, 300), W("twenty", 400, 800)}));
  EXPECT_EQ(takeSent(), std::vector<std::string>{"It is"});
  clock.advanceMillis(999);
  EXPECT_TRUE(takeSent().empty());
  clock.advanceMillis(2);
  EXPECT_EQ(takeSent(), std::vector<std::string>{"twenty"});
  clock.advanceMillis(5000);
  EXPECT_TRUE(takeSent().empty()) << "sent once";
}

TEST_F(AsrTrackTest, ResultOfOnlyAnUnfinishedNumberIsReleasedToo) {
  makeFakeTrack();
  say(Result({W("hello", 0, 300)}));
  EXPECT_EQ(takeSent(), std::vector<std::string>{"Hello"});
  say(Result({W("twenty", 400, 800)}));
  EXPECT_TRUE(takeSent().empty());
  clock.advanceMillis(1001);
  EXPECT_EQ(takeSent(), std::vector<std::string>{"twenty"});
}

TEST_F(AsrTrackTest, WithoutTheNumbersTimerTheNextResultEndsTheNumber) {
  makeFakeTrack();
  track->sendNumbersTimeout = 0;
  say(Result({W("it", 0, 100), W("is", 200, 300), W("twenty", 400, 800)}));
  EXPECT_EQ(takeSent(), std::vector<std::string>{"It is"});
  clock.advanceMillis(60000);
  EXPECT_TRUE(takeSent().empty());
  say(Result({W("apples", 900, 1300)}));
  EXPECT_EQ(takeSent(), std::vector<std::string>{"twenty apples"});
}

// A number the timer lets out takes the road of a result's words: what the
// phrase tries hold came before it, and goes out first.
TEST_F(AsrTrackTest, NumberTimerKeepsTheRecognisersOrder) {
  modelDataLocale = boost::locale::generator()("en_US.UTF-8");
  SubstitutionTrees trees;
  ASSERT_TRUE(trees.addPhrase("november first", "November 1st", true));
  makeFakeTrack();
  track->set_subst_tree_root_variables(trees.caseSensitiveRoot(), trees.caseInsensitiveRoot());
  say(Result({W("on", 0, 200), W("tuesday", 250, 500), W("november", 550, 800), W("twenty", 850, 1100)}));
  EXPECT_EQ(takeSent(), std::vector<std::string>{"On tuesday"});
  clock.advanceMillis(1001);
  say(Result({W("bringing", 1200, 1500)}));
  std::string all;
  for (const std::string& list : takeSent()) all += (all.empty() ? "" : " ") + list;
  EXPECT_EQ(all, "november twenty bringing");
  track.reset();
  modelDataLocale = std::locale();
}

TEST_F(AsrTrackTest, HeldWordsGoOutBeforeTheNextWordsThatAreNotHeld) {
  makeFakeTrack();
  bool hold = true;
  std::vector<std::string> asked;
  track->set_should_buffer_function([&](WordInfo& last) {
    asked.push_back(last.getWord());
    return hold;
  });
  say(Result({W("first", 0, 300), W("part", 400, 600)}));
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(Joined(track->getBufferedWords()), "First part");
  EXPECT_EQ(asked, std::vector<std::string>{"part"}) << "asked about the last timed word";

  say(Result({W("more", 700, 900)}));
  EXPECT_TRUE(takeSent().empty());
  EXPECT_EQ(Joined(track->getBufferedWords()), "First part more");

  hold = false;
  say(Result({W("next", 1000, 1200)}));
  EXPECT_EQ(takeSent(), (std::vector<std::string>{"First part more", "next"}));
  EXPECT_FALSE(track->getBufferedWords().hasWords());
  clock.advanceMillis(5000);
  EXPECT_TRUE(takeSent().empty()) << "the buffer timer was cancelled";
}

TEST_F(AsrTrackTest, IdleBufferFlushesAfterItsTimeout) {
  struct Case {
    const char* name;
    uint32_t timeout;
    long waitMillis;
    std::vector<std::string> sent;
  };
  const Case kCases[] = {
      {"not yet", 1000, 999, {}},
      {"after 1000 ms", 1000, 1000, {"Held"}},
      {"a shorter timeout", 200, 200, {"Held"}},
      {"timer off", 0, 600000, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    makeFakeTrack();
    track->sendBufferTimeout = c.timeout;
    track->set_should_buffer_function([](WordInfo&) { return true; });
    say(Result({W("held", 0, 300)}));
    clock.advanceMillis(c.waitMillis);
    EXPECT_EQ(takeSent(), c.sent);
    track.reset();
  }
}

TEST_F(AsrTrackTest, WordsBelowTheLevelGateAreDropped) {
  makeProbeTrack();
  track->setUseVolume(true);
  track->setSpeakerParams("Anna", 3, 400.0);
  EXPECT_EQ(probe->speakerLabel, "Anna");

  // 0-400 ms loud, 400-700 ms quiet, 700-1200 ms loud, then quiet.
  BlueMixPlayer& player = track->getAudioPlayer();
  auto frame = [](int16_t peak) {
    std::string f(640, '\0');
    f[0] = static_cast<char>(static_cast<uint16_t>(peak) & 0xff);
    f[1] = static_cast<char>(static_cast<uint16_t>(peak) >> 8);
    return f;
  };
  for (int i = 0; i < 100; ++i) {
    const bool loud = i < 20 || (i >= 35 && i < 60);
    const std::string f = frame(loud ? 3000 : 0);
    ASSERT_TRUE(player.LoadPacket(f.data(), static_cast<int>(f.size())));
  }

  probe->deliver(Result({W("loud", 100, 300), W("quiet", 420, 680), W("again", 750, 1000)}));
  run();
  EXPECT_EQ(takeSent(), std::vector<std::string>{"Loud again"});

  // Nothing spoken above the level: nothing reaches the punctuator.
  probe->deliver(Result({W("hush", 1300, 1500), W("now", 1550, 1800)}));
  run();
  EXPECT_TRUE(takeSent().empty());
  EXPECT_FALSE(track->getPunctuator().getLastProcessedWord() &&
               track->getPunctuator().getLastProcessedWord()->getWord() == "now");
}

TEST_F(AsrTrackTest, FactoryRefusesWhatItCannotBuild) {
  struct Case {
    const char* name;
    std::string engine;
    bool probeRecord;
  };
  const Case kCases[] = {
      {"a key not in the table", "nonesuch", false},
      {"keys are compared exactly", "Fake", false},
      {"a record of another kind", "fake", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProbeInitParams probeRecord;
    FakeProviderInitParams fakeRecord;
    AsrProviderInitParams& params =
        c.probeRecord ? static_cast<AsrProviderInitParams&>(probeRecord) : static_cast<AsrProviderInitParams&>(fakeRecord);
    params.sEngine = c.engine;
    captured = nullptr;
    makeTrack(params);
    EXPECT_EQ(track->getAsrProvider(), nullptr);
    EXPECT_EQ(captured, nullptr);
    EXPECT_FALSE(track->startAsr());
    // No audio attached: the program keeps the library's own codec.
    ASSERT_NE(conn.AudioProgram(0).GetAudioCodec(), nullptr);
    EXPECT_EQ(conn.AudioProgram(0).GetAudioCodec()->GetRtpPayloadType(), 98);
    track->shutdown();
    track.reset();
  }
  EXPECT_EQ(log.countContaining("ERROR: no recogniser provider for engine 'nonesuch'"), 1u);
  EXPECT_EQ(log.countContaining("ERROR: the settings for engine 'fake' are not of its kind"), 1u);
}

TEST_F(AsrTrackTest, StartFollowsTheProvider) {
  makeProbeTrack();
  EXPECT_TRUE(track->startAsr());
  probe->startResult = -1;
  EXPECT_FALSE(track->startAsr());
  probe->startResult = 1;
  EXPECT_TRUE(track->startAsr());
}

TEST_F(AsrTrackTest, CallbacksFromAnyThreadWaitForTheIoContext) {
  makeProbeTrack(2);
  std::thread other([&] {
    probe->deliver(Result({W("from", 0, 200), W("afar", 300, 500)}));
    probe->reportError(ERROR_FULL);
    probe->reportNewConnection();
    WordList translated;
    translated.addWord(std::make_shared<WordInfo>("bonjour"));
    probe->deliverWords(translated);
  });
  other.join();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(errors.empty());
  run();
  EXPECT_EQ(takeSent(), (std::vector<std::string>{"From afar", "bonjour"}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, ERROR_FULL);
  EXPECT_EQ(errors[0].second, 2u);
  EXPECT_EQ(log.countContaining("TRACE: Sanitizing for (fully separate) new connection\n"), 1u);
}

TEST_F(AsrTrackTest, ShutdownUnbindsTheProviderAndKeepsIt) {
  makeProbeTrack();
  VoroAPI::RTPConnection& program = conn.AudioProgram(0);
  ASSERT_NE(program.GetAudioCodec(), nullptr);
  EXPECT_EQ(program.GetAudioCodec()->GetRtpPayloadType(), -1) << "the track's own codec";
  EXPECT_EQ(track->getAudioPlayer().pAsrProvider.load(), probe);

  track->shutdown();
  EXPECT_EQ(track->getAsrProvider(), nullptr);
  EXPECT_EQ(probe->closed.load(), 1);
  EXPECT_EQ(probe->destructed.load(), 1);
  EXPECT_EQ(track->getAudioPlayer().pAsrProvider.load(), nullptr);
  EXPECT_EQ(program.GetAudioCodec(), nullptr);
  EXPECT_FALSE(program.bAudioPlaying());
  const std::string f(640, '\x10');
  EXPECT_FALSE(track->getAudioPlayer().LoadPacket(f.data(), static_cast<int>(f.size())));
  EXPECT_TRUE(probe->chunkLengths().empty());
  track->shutdown();
  EXPECT_EQ(probe->closed.load(), 1) << "once";

  // The provider lives on; its late results reach the track while it exists
  // and nothing once it is gone.
  probe->deliver(Result({W("late", 0, 200)}));
  run();
  EXPECT_EQ(takeSent(), std::vector<std::string>{"Late"});
  probe->deliver(Result({W("later", 300, 500)}));
  probe->reportError(ERROR_GENERAL);
  track.reset();
  run();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(errors.empty());
}

// A result brings at most its bound of words and word text; longer words
// are no words. What is dropped is logged, and the service text does not
// travel on with the result.
TEST_F(AsrTrackTest, OneResultBringsNoMoreThanItsBound) {
  struct Case {
    const char* name;
    size_t words;
    size_t longWordAt;  // index of a word of 200 bytes; words when none
    size_t wordBytes;
    size_t sent;
    size_t warnings;
  };
  const Case kCases[] = {
      {"within the bound", 20, 20, 4, 20, 0},
      {"more words than a result may bring", 20160, 20160, 4, AsrTrack::kMaxResultWords, 1},
      {"a word longer than any spoken one", 10, 4, 4, 9, 1},
      {"more word text than a result may bring", 100, 100, 100, AsrTrack::kMaxResultTextBytes / 100, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    makeFakeTrack();
    const size_t warningsBefore = log.countContaining("brought more than a result may");
    std::vector<std::shared_ptr<WordInfo>> words;
    for (size_t i = 0; i < c.words; ++i) {
      std::string text = i == c.longWordAt ? std::string(200, 'x') : std::string(c.wordBytes, static_cast<char>('a' + i % 20));
      const long start = 300L * static_cast<long>(i);
      words.push_back(W(text, start, start + 250));
    }
    FakeProviderMessage msg = Result(words);
    msg.payload = std::string(1 << 20, '{');
    track->set_send_words_function([&](WordList& sentWords) {
      for (const auto& w : sentWords.getWordsConst()) sent.push_back(w->getWord());
    });
    say(msg);
    EXPECT_EQ(takeSent().size(), c.sent);
    EXPECT_EQ(log.countContaining("brought more than a result may") - warningsBefore, c.warnings);
    track.reset();
  }
  const AsrMessage bounded = AsrTrack::boundedResult(Result({W("one", 0, 100)}), 0);
  EXPECT_TRUE(bounded.payload.empty());
  EXPECT_EQ(bounded.getResultSize(), 1u);
}

// Words that no sound placed are dropped and logged; text is reduced to
// what a caption can show before anything counts or places it, and a word
// left with nothing goes. Translators' words are reduced the same way.
TEST_F(AsrTrackTest, WordsWithoutSoundTimesAndUnshowableTextDoNotReachTheCaptions) {
  makeFakeTrack();
  auto far = W("far", 0, 100);
  far->setStart(asr_test::kClockStart + boost::posix_time::hours(24 * 10));
  far->setEnd(far->getStart() + milliseconds(300));
  say(Result({W("good", 0, 300), std::make_shared<WordInfo>("noise"), W("\x1B[2J", 400, 500),
              W("morning\xF0\x9F\x98\x80", 600, 900), far, W("\xE2\x80\x8F" "all", 1000, 1200),
              W("back", 1500, 1400), W("\xF0\x9F\x98\x80", 1600, 1700), W("long", 2000, 70000)}));
  EXPECT_EQ(takeSent(), std::vector<std::string>{"Good morning all"});
  EXPECT_EQ(log.countContaining("without sound times"), 4u);
  EXPECT_EQ(log.countContaining("dropped recogniser word \"noise\" without sound times (not-a-date-time"), 1u);
  track.reset();

  makeProbeTrack();
  WordList translated;
  translated.addWord(std::make_shared<WordInfo>("hola\xE2\x80\x8E"));
  translated.addWord(std::make_shared<WordInfo>("\xF0\x9F\x91\x8B"));
  translated.addWord(std::make_shared<WordInfo>("mundo"));
  probe->deliverWords(translated);
  run();
  EXPECT_EQ(takeSent(), std::vector<std::string>{"hola mundo"});
}

TEST_F(AsrTrackTest, RateIsMeasuredSoonAfterTheFirstWordsThenEachMinute) {
  makeFakeTrack();
  auto rateLines = [&] { return log.countContaining("DEBUG WPM: "); };
  clock.advanceMillis(20000);
  say(Result({W("red", 0, 200), W("green", 300, 500), W("blue", 600, 800)}));
  EXPECT_EQ(takeSent(), std::vector<std::string>{"Red green blue"});
  // At once: three words over the 20 s since the track began.
  EXPECT_EQ(rateLines(), 1u);
  EXPECT_EQ(log.countContaining("DEBUG WPM: 9.000000"), 1u);
  EXPECT_EQ(log.countContaining("TRACE: calculate wpm timer error: "), 1u) << "the minute's wait was cancelled";
  struct Step {
    long advanceMillis;
    size_t lines;
  };
  const Step kSteps[] = {{9999, 1}, {1, 2}, {10000, 3}, {10000, 4}, {59999, 4}, {1, 5}, {60000, 6}};
  for (const auto& s : kSteps) {
    clock.advanceMillis(s.advanceMillis);
    EXPECT_EQ(rateLines(), s.lines);
  }
}

}  // namespace
