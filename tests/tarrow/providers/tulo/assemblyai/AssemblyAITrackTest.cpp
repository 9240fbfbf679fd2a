// The AssemblyAI recogniser as the track builds it for the engine key
// "assemblyai": the channel's audio goes through the track's player, which
// meters it because the recogniser is ready while its connection is open,
// and the words of a final transcript come out of the track past its level
// gate where the audio was loud, and not where it was silent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AssemblyAITestSupport.h"
#include "WsRecogniserTrackTests.h"

namespace asr_test {
INSTANTIATE_TYPED_TEST_SUITE_P(AssemblyAI, WsTrackTest, aai_test::AAITraits);
}  // namespace asr_test

namespace {

using aai_test::RunUntil;
using asr_test::CountOf;

class AssemblyAITrackTest : public asr_test::WsTrackFixture<aai_test::AAITraits> {};

// One turn's word: text, start and end in ms, final or not.
std::string TurnWord(const char* text, int start, int end, bool final) {
  return std::string(R"({"start": )") + std::to_string(start) + R"(, "end": )" + std::to_string(end) +
         R"(, "text": ")" + text + R"(", "confidence": 0.9, "word_is_final": )" + (final ? "true" : "false") + "}";
}

std::string Turn(int order, bool end, bool formatted, const std::vector<std::string>& words) {
  std::string list;
  for (const auto& w : words) list += (list.empty() ? "" : ", ") + w;
  return R"({"type": "Turn", "turn_order": )" + std::to_string(order) + R"(, "turn_is_formatted": )" +
         (formatted ? "true" : "false") + R"(, "end_of_turn": )" + (end ? "true" : "false") +
         R"(, "transcript": "", "end_of_turn_confidence": 0.5, "words": [)" + list + R"(], "utterance": ""})";
}

// The service's documented turn sequence ("Hi my name is Sonny. I am a voice
// agent."): growing partials, the unformatted end, the formatted end, then
// the next turn the same way.
TEST_F(AssemblyAITrackTest, TurnsGiveEachWordOnce) {
  startWs();
  makeTrack();
  ASSERT_TRUE(_track->startAsr());
  play(1, true);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _recogniser->isActive(); }));
  play(400, true);  // 8 s of speech
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 36; }));

  const char* first[] = {"hi", "my", "name", "is", "sonny"};
  const char* firstFormatted[] = {"Hi", "my", "name", "is", "Sonny."};
  const int firstAt[][2] = {{1920, 2000}, {2800, 2880}, {3040, 3120}, {3280, 3360}, {3520, 3960}};
  const char* second[] = {"i", "am", "a", "voice", "agent"};
  const char* secondFormatted[] = {"I", "am", "a", "voice", "agent."};
  const int secondAt[][2] = {{5040, 5120}, {5200, 5280}, {5360, 5400}, {5480, 5760}, {5840, 6400}};
  std::vector<std::string> messages;
  for (int t = 0; t < 2; ++t) {
    const char** plain = t == 0 ? first : second;
    const char** shown = t == 0 ? firstFormatted : secondFormatted;
    const int(*at)[2] = t == 0 ? firstAt : secondAt;
    for (int n = 1; n <= 5; ++n) {
      std::vector<std::string> words;
      for (int i = 0; i < n; ++i) words.push_back(TurnWord(plain[i], at[i][0], at[i][1], i + 1 < n));
      messages.push_back(Turn(t, false, false, words));
    }
    std::vector<std::string> ended;
    std::vector<std::string> formatted;
    for (int i = 0; i < 5; ++i) {
      ended.push_back(TurnWord(plain[i], at[i][0], at[i][1], true));
      formatted.push_back(TurnWord(shown[i], at[i][0], at[i][1], true));
    }
    messages.push_back(Turn(t, true, false, ended));
    messages.push_back(Turn(t, true, true, formatted));
  }
  for (const auto& m : messages) ASSERT_TRUE(_ws->sendText(1, m));
  ASSERT_TRUE(RunUntil(_ioc, [&] {
    _clock.advanceMillis(100);
    return _words.find("agent") != std::string::npos;
  })) << _words;
  _ioc.poll();
  for (const char* word : {"hi", "my", "name", "is", "sonny", "i", "am", "a", "voice", "agent"}) {
    EXPECT_EQ(CountOf(_words, word), 1) << word << " in: " << _words;
  }
  EXPECT_NE(_words.find("sonny."), std::string::npos) << "the formatted end: " << _words;
  EXPECT_TRUE(_errors.empty());
}

}  // namespace
