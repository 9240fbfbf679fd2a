// The AssemblyAI recogniser as the track builds it for the engine key
// "assemblyai": the channel's audio goes through the track's player, which
// meters it because the recogniser is ready while its connection is open,
// and the words of a final transcript come out of the track past its level
// gate where the audio was loud, and not where it was silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AsrProviderFactory.h"
#include "AsrTrack.h"
#include "AssemblyAITestSupport.h"
#include "VoroCaptionerConnection.h"

namespace {

using aai_test::RunUntil;

// 20 ms of a 440 Hz tone at amplitude 6000, or of silence.
std::string Pcm(bool loud, long& sample) {
  std::string pcm(640, '\0');
  for (int i = 0; i < 320; ++i, ++sample) {
    const auto v = loud ? static_cast<short>(6000 * std::sin(2 * 3.14159265 * 440 * sample / 16000.0)) : short{0};
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return pcm;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class AssemblyAITrackTest : public aai_test::AAIFixture {
 protected:
  void TearDown() override {
    if (_track) {
      _track->shutdown();
      _clock.advance(boost::posix_time::seconds(AssemblyAIWebSocket::kTerminateGraceSeconds));
      EXPECT_TRUE(RunUntil(_ioc, [&] { return _aai->connectionObjectsAlive() == 0; }));
      _track.reset();
    }
    AAIFixture::TearDown();
  }

  void makeTrack() {
    _trackParams.sRealtimeHost = "localhost:" + std::to_string(_ws->port());
    _trackParams.testMode = true;
    _trackParams.captureProvider = [this](AsrProvider* p) { _aai = dynamic_cast<AssemblyAIWebSocket*>(p); };
    _track = std::make_unique<AsrTrack>(&_conn, &_trackParams, [this](asr_error_code& code, size_t) {
      _errors.push_back(code);
    }, 0);
    ASSERT_NE(_aai, nullptr);
    _aai->setTrustedCAFile(_certs.caFile());
    _track->set_send_words_function([this](WordList& words) {
      for (const auto& w : words.getWordsConst()) _words += Lower(w->getWord()) + " ";
    });
    _track->setUseVolume(true);
    _track->setSpeakerParams("", 0, 400.0);
  }

  void play(int chunks, bool loud) {
    for (int i = 0; i < chunks; ++i) {
      _clock.advanceMillis(20);
      const std::string pcm = Pcm(loud, _nSample);
      ASSERT_TRUE(_track->getAudioPlayer().LoadPacket(pcm.data(), static_cast<int>(pcm.size())));
    }
  }

  VoroAPI::VoroCaptionerConnection _conn{_ioc, _dir.path()};
  AssemblyAIInitParams _trackParams;
  std::unique_ptr<AsrTrack> _track;
  AssemblyAIWebSocket* _aai = nullptr;
  std::string _words;
  long _nSample = 0;
};

TEST_F(AssemblyAITrackTest, WordsSpokenAboveTheLevelReachTheTrackOutput) {
  startWs();
  makeTrack();
  EXPECT_TRUE(_track->usesPunctuation());
  ASSERT_TRUE(_track->startAsr());
  play(1, true);  // starts the connection
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _aai->isReady(); }));
  play(22, true);   // 440 ms loud
  play(22, false);  // 440 ms silent
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 4; }));
  EXPECT_GT(_track->getAudioPlayer().nPeakLevel.load(), 5000u) << "the player meters the recogniser's audio";

  ASSERT_TRUE(_ws->sendText(1, R"({"type": "Turn", "turn_order": 0, "end_of_turn": true, "turn_is_formatted": true, "words": [
      {"text": "hello", "start": 100, "end": 300, "confidence": 0.9},
      {"text": "ghost", "start": 600, "end": 800, "confidence": 0.9}]})"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return !_words.empty(); }));
  _ioc.poll();
  EXPECT_NE(_words.find("hello"), std::string::npos) << _words;
  EXPECT_EQ(_words.find("ghost"), std::string::npos) << "spoken where the channel was silent: " << _words;
  EXPECT_TRUE(_errors.empty());
}

TEST_F(AssemblyAITrackTest, EngineKeyBuildsTheRecogniserFromItsOwnRecord) {
  AssemblyAIInitParams params;
  EXPECT_EQ(params.sEngine, "assemblyai");
  const BuiltAsrProvider built = buildAsrProvider(_ioc, &params, 2);
  ASSERT_NE(built.provider, nullptr);
  ASSERT_NE(built.row, nullptr);
  auto* aai = dynamic_cast<AssemblyAIWebSocket*>(built.provider);
  ASSERT_NE(aai, nullptr);
  EXPECT_EQ(aai->getAudioChannelIdx(), 2u);
  EXPECT_EQ(built.row->punctuation, TrackPunctuation::kOn);
  EXPECT_EQ(built.row->audio, TrackAudio::kAttached);
  EXPECT_EQ(aai->startConnection(), 0);
  EXPECT_FALSE(aai->isActive());
  keepAsrProviderUntilExit(aai);

  AsrProviderInitParams other;
  other.sEngine = "assemblyai";
  EXPECT_EQ(buildAsrProvider(_ioc, &other, 0).provider, nullptr);
  EXPECT_EQ(_log.count("the settings for engine 'assemblyai' are not of its kind"), 1u);
}

}  // namespace

namespace {

// Words of the track's output equal to `word` once their punctuation is off.
int CountOf(const std::string& text, const std::string& word) {
  int n = 0;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
    if (w == word) ++n;
  }
  return n;
}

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
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _aai->isActive(); }));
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
