// The Rev recogniser as the track builds it for the engine key "rev": the
// channel's audio goes through the track's player (which meters it) to the
// recogniser, and the words of a final result come out of the track past
// its level gate where the audio was loud, and not where it was silent.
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
#include "RevTestSupport.h"
#include "VoroCaptionerConnection.h"

namespace {

using rev_test::RunUntil;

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

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class RevTrackTest : public rev_test::RevFixture {
 protected:
  void TearDown() override {
    if (_track) {
      _track->shutdown();
      _clock.advance(boost::posix_time::seconds(RevWebSocket::kEndOfStreamGraceSeconds));
      EXPECT_TRUE(RunUntil(_ioc, [&] { return _rev->connectionObjectsAlive() == 0; }));
      _track.reset();
    }
    RevFixture::TearDown();
  }

  void makeTrack() {
    _trackParams.sStreamingHost = "localhost:" + std::to_string(_ws->port());
    _trackParams.testMode = true;
    _trackParams.captureProvider = [this](AsrProvider* p) { _rev = dynamic_cast<RevWebSocket*>(p); };
    _track = std::make_unique<AsrTrack>(&_conn, &_trackParams, [this](asr_error_code& code, size_t) {
      _errors.push_back(code);
    }, 0);
    ASSERT_NE(_rev, nullptr);
    _rev->setTrustedCAFile(_certs.caFile());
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
  RevInitParams _trackParams;
  std::unique_ptr<AsrTrack> _track;
  RevWebSocket* _rev = nullptr;
  std::string _words;
  long _nSample = 0;
};

TEST_F(RevTrackTest, WordsSpokenAboveTheLevelReachTheTrackOutput) {
  startWs();
  makeTrack();
  EXPECT_TRUE(_track->usesPunctuation());
  ASSERT_TRUE(_track->startAsr());
  play(1, true);  // starts the connection
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _rev->isReady(); }));
  play(25, true);   // 500 ms loud
  play(25, false);  // 500 ms silent
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _ws->count("binary", 1) == 5; }));
  EXPECT_GT(_track->getAudioPlayer().nPeakLevel.load(), 5000u) << "the player meters the recogniser's audio";

  ASSERT_TRUE(_ws->sendText(1, R"({"type": "final", "ts": 0.0, "end_ts": 0.9, "elements": [
      {"type": "text", "value": "hello", "ts": 0.1, "end_ts": 0.3, "confidence": 0.9},
      {"type": "punct", "value": " "},
      {"type": "text", "value": "ghost", "ts": 0.65, "end_ts": 0.85, "confidence": 0.9}]})"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return !_words.empty(); }));
  _ioc.poll();
  EXPECT_NE(_words.find("hello"), std::string::npos) << _words;
  EXPECT_EQ(_words.find("ghost"), std::string::npos) << "spoken where the channel was silent: " << _words;
  EXPECT_TRUE(_errors.empty());
}

TEST_F(RevTrackTest, EngineKeyBuildsTheRecogniserFromItsOwnRecord) {
  RevInitParams params;
  EXPECT_EQ(params.sEngine, "rev");
  params.vocabulary = "names";
  const BuiltAsrProvider built = buildAsrProvider(_ioc, &params, 2);
  ASSERT_NE(built.provider, nullptr);
  ASSERT_NE(built.row, nullptr);
  auto* rev = dynamic_cast<RevWebSocket*>(built.provider);
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(rev->getAudioChannelIdx(), 2u);
  EXPECT_EQ(rev->getVocabulary(), "names");
  EXPECT_EQ(built.row->punctuation, TrackPunctuation::kOn);
  EXPECT_EQ(built.row->audio, TrackAudio::kAttached);
  EXPECT_EQ(rev->startConnection(), 0);
  EXPECT_FALSE(rev->isActive());
  keepAsrProviderUntilExit(rev);

  AsrProviderInitParams other;
  other.sEngine = "rev";
  EXPECT_EQ(buildAsrProvider(_ioc, &other, 0).provider, nullptr);
  EXPECT_EQ(_log.count("the settings for engine 'rev' are not of its kind"), 1u);
}

}  // namespace

namespace {

// Two finals in the service's documented shape: words timed, punctuation
// not, the second hypothesis starting soon after the first ended.
TEST_F(RevTrackTest, TwoFinalsWithUntimedPunctuationGiveEveryWord) {
  startWs();
  makeTrack();
  ASSERT_TRUE(_track->startAsr());
  play(1, true);
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _rev->isReady(); }));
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
