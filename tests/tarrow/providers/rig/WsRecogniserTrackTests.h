#pragma once
// A WebSocket recogniser as the track builds it for its engine key: the
// channel's audio goes through the track's player (which meters it) to the
// recogniser, and the words of a final result come out of the track past
// its level gate where the audio was loud, and not where it was silent.
//
// WsTrackFixture is the recogniser's own fixture with a track around it;
// WsTrackTest is a typed suite each recogniser's track binary instantiates
// with its traits:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Rev, WsTrackTest, rev_test::RevTraits);
//
// To the fixture's traits (WsRecogniserFixture.h) these add:
//
//   using Fixture = ...;                 // the recogniser's own fixture
//   using Recogniser = ...;              // the class the track builds
//   static void SetHost(Params&, const std::string& hostAndPort);
//   static constexpr const char* kEngineKey = ...;
//   static constexpr bool kTakesVocabulary = ...;
//   static constexpr int kLevelChunks = ...;  // chunks loud, then as many
//                                             // silent: kLevelFrames frames
//   static constexpr size_t kLevelFrames = ...;
//   static std::string HelloGhost();     // a final: "hello" where the audio
//                                        // was loud, "ghost" where silent

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cctype>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "AsrProviderFactory.h"
#include "AsrTrack.h"
#include "FakeWsServer.h"
#include "VoroCaptionerConnection.h"

namespace asr_test {

// 20 ms of a 440 Hz tone at amplitude 6000, or of silence.
inline std::string TonePcm(bool loud, long& sample) {
  std::string pcm(640, '\0');
  for (int i = 0; i < 320; ++i, ++sample) {
    const auto v = loud ? static_cast<short>(6000 * std::sin(2 * 3.14159265 * 440 * sample / 16000.0)) : short{0};
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return pcm;
}

// Words of the track's output equal to `word` once their punctuation is off.
inline int CountOf(const std::string& text, const std::string& word) {
  int n = 0;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
    if (w == word) ++n;
  }
  return n;
}

inline std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

template <class Traits>
class WsTrackFixture : public Traits::Fixture {
 protected:
  using Recogniser = typename Traits::Recogniser;

  void TearDown() override {
    if (_track) {
      _track->shutdown();
      this->_clock.advance(boost::posix_time::seconds(Traits::kCloseGraceSeconds));
      EXPECT_TRUE(RunUntil(this->_ioc, [&] { return _recogniser->connectionObjectsAlive() == 0; }));
      _track.reset();
    }
    Traits::Fixture::TearDown();
  }

  void makeTrack() {
    Traits::SetHost(_trackParams, "localhost:" + std::to_string(this->_ws->port()));
    _trackParams.testMode = true;
    _trackParams.captureProvider = [this](AsrProvider* p) { _recogniser = dynamic_cast<Recogniser*>(p); };
    _track = std::make_unique<AsrTrack>(&_conn, &_trackParams, [this](asr_error_code& code, size_t) {
      this->_errors.push_back(code);
    }, 0);
    ASSERT_NE(_recogniser, nullptr);
    _recogniser->setTrustedCAFile(this->_certs.caFile());
    _track->set_send_words_function([this](WordList& words) {
      for (const auto& w : words.getWordsConst()) _words += Lower(w->getWord()) + " ";
    });
    _track->setUseVolume(true);
    _track->setSpeakerParams("", 0, 400.0);
  }

  void play(int chunks, bool loud) {
    for (int i = 0; i < chunks; ++i) {
      this->_clock.advanceMillis(20);
      const std::string pcm = TonePcm(loud, _nSample);
      ASSERT_TRUE(_track->getAudioPlayer().LoadPacket(pcm.data(), static_cast<int>(pcm.size())));
    }
  }

  VoroAPI::VoroCaptionerConnection _conn{this->_ioc, this->_dir.path()};
  typename Traits::Params _trackParams;
  std::unique_ptr<AsrTrack> _track;
  Recogniser* _recogniser = nullptr;
  std::string _words;
  long _nSample = 0;
};

template <class Traits>
class WsTrackTest : public WsTrackFixture<Traits> {};

TYPED_TEST_SUITE_P(WsTrackTest);

TYPED_TEST_P(WsTrackTest, WordsSpokenAboveTheLevelReachTheTrackOutput) {
  this->startWs();
  this->makeTrack();
  EXPECT_TRUE(this->_track->usesPunctuation());
  ASSERT_TRUE(this->_track->startAsr());
  this->play(1, true);  // starts the connection
  ASSERT_TRUE(RunUntil(this->_ioc, [&] { return this->_recogniser->isReady(); }));
  this->play(TypeParam::kLevelChunks, true);
  this->play(TypeParam::kLevelChunks, false);
  ASSERT_TRUE(RunUntil(this->_ioc, [&] { return this->_ws->count("binary", 1) == TypeParam::kLevelFrames; }));
  EXPECT_GT(this->_track->getAudioPlayer().nPeakLevel.load(), 5000u) << "the player meters the recogniser's audio";

  ASSERT_TRUE(this->_ws->sendText(1, TypeParam::HelloGhost()));
  ASSERT_TRUE(RunUntil(this->_ioc, [&] { return !this->_words.empty(); }));
  this->_ioc.poll();
  EXPECT_NE(this->_words.find("hello"), std::string::npos) << this->_words;
  EXPECT_EQ(this->_words.find("ghost"), std::string::npos) << "spoken where the channel was silent: " << this->_words;
  EXPECT_TRUE(this->_errors.empty());
}

TYPED_TEST_P(WsTrackTest, EngineKeyBuildsTheRecogniserFromItsOwnRecord) {
  using Recogniser = typename TypeParam::Recogniser;
  typename TypeParam::Params params;
  EXPECT_EQ(params.sEngine, TypeParam::kEngineKey);
  if constexpr (TypeParam::kTakesVocabulary) {
    params.vocabulary = "names";
  }
  const BuiltAsrProvider built = buildAsrProvider(this->_ioc, &params, 2);
  ASSERT_NE(built.provider, nullptr);
  ASSERT_NE(built.row, nullptr);
  auto* recogniser = dynamic_cast<Recogniser*>(built.provider);
  ASSERT_NE(recogniser, nullptr);
  EXPECT_EQ(recogniser->getAudioChannelIdx(), 2u);
  if constexpr (TypeParam::kTakesVocabulary) {
    EXPECT_EQ(recogniser->getVocabulary(), "names");
  }
  EXPECT_EQ(built.row->punctuation, TrackPunctuation::kOn);
  EXPECT_EQ(built.row->audio, TrackAudio::kAttached);
  EXPECT_EQ(recogniser->startConnection(), 0);
  EXPECT_FALSE(recogniser->isActive());
  keepAsrProviderUntilExit(recogniser);

  AsrProviderInitParams other;
  other.sEngine = TypeParam::kEngineKey;
  EXPECT_EQ(buildAsrProvider(this->_ioc, &other, 0).provider, nullptr);
  EXPECT_EQ(this->_log.count(std::string("the settings for engine '") + TypeParam::kEngineKey +
                             "' are not of its kind"),
            1u);
}

REGISTER_TYPED_TEST_SUITE_P(WsTrackTest, WordsSpokenAboveTheLevelReachTheTrackOutput,
                            EngineKeyBuildsTheRecogniserFromItsOwnRecord);

}  // namespace asr_test
