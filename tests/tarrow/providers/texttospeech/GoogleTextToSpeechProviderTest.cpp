#include "GoogleTextToSpeechProvider.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LogPrint.h"
#include "ManualAsrClock.h"
#include "TestDirs.h"

namespace {

const std::string kPython = "/usr/bin/python3";
const std::string kStub = voro_test::SourcePath("tests/tarrow/providers/texttospeech/stub_tts.py");
const std::string kEspeak = voro_test::SourcePath("tarrow/providers/texttospeech/offline/espeak_tts.py");
constexpr int kChildAnswerLimitMillis = 60000;
const std::vector<size_t> kPieces = {333, 1, 4801, 77, 2, 4386};

// The stand-in's sine, computed here on its own.
std::string expectedSine() {
  std::string bytes;
  for (int n = 0; n < 4800; ++n) {
    const auto s = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * n / 24000.0)));
    bytes.push_back(static_cast<char>(s & 0xFF));
    bytes.push_back(static_cast<char>((s >> 8) & 0xFF));
  }
  return bytes;
}

struct Piece {
  std::string bytes;
  unsigned service, depth, rate, channels;
};

class LogRecorder : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& sMsg) override { lines.push_back(sMsg); }
  std::vector<std::string> lines;
};

class SpeechTest : public ::testing::Test {
 protected:
  ~SpeechTest() override { VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter); }

  GoogleTextToSpeechProvider& start(const std::string& script, const std::string& language) {
    ScriptChildSettings settings;
    settings.defaultInterpreter = kPython;
    settings.defaultScript = script;
    tts = std::make_unique<GoogleTextToSpeechProvider>(ioc, language, settings);
    tts->setAudioOutHandler([this](std::string bytes, unsigned service, unsigned depth, unsigned rate,
                                   unsigned channels) {
      pieces.push_back({std::move(bytes), service, depth, rate, channels});
    });
    return *tts;
  }

  [[nodiscard]] std::string delivered() const {
    std::string all;
    for (const Piece& p : pieces) all += p.bytes;
    return all;
  }

  // Runs read ticks, each once the child has written something, until at
  // least `bytes` have been handed over.
  void tickUntilDelivered(size_t bytes) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildAnswerLimitMillis);
    while (delivered().size() < bytes) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the child never answered";
      pollfd p{tts->child().fd(), POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, kChildAnswerLimitMillis), 0) << "the child never answered";
      clock.advanceMillis(GoogleTextToSpeechProvider::kTickMillis);
    }
  }

  boost::asio::io_context ioc;
  asr_test::ManualAsrClock clock;
  std::unique_ptr<GoogleTextToSpeechProvider> tts;
  std::vector<Piece> pieces;
};

TEST_F(SpeechTest, OddSizedPiecesArriveAsWholeSamplesOfTheSine) {
  GoogleTextToSpeechProvider& t = start(kStub, "es");
  clock.advanceMillis(GoogleTextToSpeechProvider::kFirstTickMillis);
  size_t written = 0;
  for (size_t piece : kPieces) {
    t.startGet("speak");
    written += piece;
    tickUntilDelivered(written & ~size_t{1});
    // An odd byte waits for its sample's second byte.
    EXPECT_EQ(delivered().size(), written & ~size_t{1});
  }
  EXPECT_EQ(delivered(), expectedSine());
  for (const Piece& p : pieces) {
    EXPECT_EQ(p.bytes.size() % 2, 0u);
    EXPECT_EQ(p.service, 1u);
    EXPECT_EQ(p.depth, 2u);
    EXPECT_EQ(p.rate, 24000u);
    EXPECT_EQ(p.channels, 1u);
  }
}

TEST_F(SpeechTest, StatisticsLineEveryTwentyFirstTick) {
  LogRecorder log;
  VoroAPI::SetVoroAPILogPrinter(&log);
  start(kStub, "es");
  clock.advanceMillis(GoogleTextToSpeechProvider::kFirstTickMillis + 19 * GoogleTextToSpeechProvider::kTickMillis);
  auto count = [&] {
    size_t n = 0;
    for (const auto& line : log.lines) n += line == "TTS no last read bytes time!\n";
    return n;
  };
  EXPECT_EQ(count(), 0u);
  clock.advanceMillis(GoogleTextToSpeechProvider::kTickMillis);
  EXPECT_EQ(count(), 1u);
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
}

TEST_F(SpeechTest, ExecFailureLeavesNoAudioAndNoSigpipe) {
  ScriptChildSettings settings;
  settings.defaultInterpreter = "/nonexistent/python";
  settings.defaultScript = kStub;
  GoogleTextToSpeechProvider t(ioc, "es", settings);
  EXPECT_FALSE(t.child().running());
  EXPECT_EQ(t.startGet("Hola."), 0);
  clock.advanceMillis(GoogleTextToSpeechProvider::kFirstTickMillis);
}

struct LineCase {
  const char* name;
  std::string text;
  std::string line;
};

class UtteranceTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(UtteranceTable, WhatTheChildIsSent) {
  EXPECT_EQ(GoogleTextToSpeechProvider::utteranceLine(GetParam().text), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UtteranceTable,
    ::testing::Values(LineCase{"leading_dots", "... and so on.", " and so on.\n"},
                      LineCase{"leading_speaker_mark", ">> Hello there", " Hello there\n"},
                      LineCase{"inner_speaker_mark", "Yes >> No", "Yes  No\n"},
                      LineCase{"only_punctuation", "?!", ""},
                      LineCase{"empty", "", ""},
                      LineCase{"line_feed_inside", "one\ntwo", "one two\n"},
                      LineCase{"high_bytes_not_punctuation", "\xC2\xBFQu\xC3\xA9?", "\xC2\xBFQu\xC3\xA9?\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The offline child speaks Spanish through espeak-ng and sox.
TEST_F(SpeechTest, EspeakChildSpeaksSpanish) {
  GoogleTextToSpeechProvider& t = start(kEspeak, "es");
  t.startGet("Hola, buenos d\xC3\xAD" "as.");
  tickUntilDelivered(24000);  // half a second
  const std::string audio = delivered();
  int peak = 0;
  for (size_t i = 0; i + 1 < audio.size(); i += 2) {
    const auto s = static_cast<int16_t>(static_cast<uint8_t>(audio[i]) | (static_cast<uint8_t>(audio[i + 1]) << 8));
    peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  EXPECT_GT(peak, 1000);
}

}  // namespace
