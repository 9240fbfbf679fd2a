// The Rev recogniser as the track builds it for the engine key "rev": the
// channel's audio goes through the track's player (which meters it) to the
// recogniser, and the words of a final result come out of the track past
// its level gate where the audio was loud, and not where it was silent.
#include <gtest/gtest.h>

#include <string>

#include "RevTestSupport.h"
#include "WsRecogniserTrackTests.h"

namespace asr_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Rev, WsTrackTest, rev_test::RevTraits);
}  // namespace asr_test

namespace {

using asr_test::CountOf;
using rev_test::RunUntil;

class RevTrackTest : public asr_test::WsTrackFixture<rev_test::RevTraits> {};

// Two finals in the service's documented shape: words timed, punctuation
// not, the second hypothesis starting soon after the first ended.
TEST_F(RevTrackTest, TwoFinalsWithUntimedPunctuationGiveEveryWord) {
  startWs();
  makeTrack();
  ASSERT_TRUE(_track->startAsr());
  play(1, true);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _recogniser->isReady(); }));
  play(350, true);  // 7 s of speech
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 35; }));

  ASSERT_TRUE(_ws->sendText(1, R"({"type": "final", "ts": 1.01, "end_ts": 3.2, "elements": [
      {"type": "text", "value": "One", "ts": 1.04, "end_ts": 1.55, "confidence": 1.0},
      {"type": "punct", "value": " "},
      {"type": "text", "value": "two", "ts": 1.84, "end_ts": 2.15, "confidence": 1.0},
      {"type": "punct", "value": " "},
      {"type": "text", "value": "three", "ts": 2.4, "end_ts": 3.0, "confidence": 1.0},
      {"type": "punct", "value": "."}]})"));
  ASSERT_TRUE(_ws->sendText(1, R"({"type": "final", "ts": 3.2, "end_ts": 5.9, "elements": [
      {"type": "text", "value": "Four", "ts": 3.3, "end_ts": 3.7, "confidence": 0.98},
      {"type": "punct", "value": " "},
      {"type": "text", "value": "five", "ts": 3.9, "end_ts": 4.3, "confidence": 0.97},
      {"type": "punct", "value": " "},
      {"type": "text", "value": "six", "ts": 4.6, "end_ts": 5.1, "confidence": 0.99},
      {"type": "punct", "value": "."}]})"));
  ASSERT_TRUE(RunUntil(_ioc, [&] {
    _clock.advanceMillis(100);
    return _words.find("six") != std::string::npos;
  })) << _words;
  _ioc.poll();
  for (const char* word : {"one", "two", "three", "four", "five", "six"}) {
    EXPECT_EQ(CountOf(_words, word), 1) << word << " in: " << _words;
  }
  EXPECT_TRUE(_errors.empty());
}

}  // namespace
