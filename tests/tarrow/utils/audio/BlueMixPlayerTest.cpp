/*
 * Drives an audio player with hand-made 16-bit PCM frames and checks the level history, silence
 * detection and buffer timing it reports. Frames go in through LoadPacket, which passes them to a
 * recording recogniser and measures their peaks into 100 ms bins keyed by audio offset. A manual
 * clock supplies the wall time that those offsets are read back against, so results do not depend
 * on how fast the tests run. Log lines are captured through the process-wide log printer, which
 * the fixture must swap in before a test and put back afterwards.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <sstream>

#include "AudioTestSupport.h"
#include "BlueMixPlayer.h"
#include "TestDirs.h"
#include "TestSupport.h"

namespace {

using namespace audio_test;

class BlueMixPlayerTest : public ::testing::Test {
 protected:
  // The recogniser is attached before any audio is loaded, because LoadPacket returns false for a
  // non-empty packet without one.
  void SetUp() override {
    VoroAPI::SetVoroAPILogPrinter(&_log);
    _player.pAsrProvider = &_asr;
    _player.Initialize();
  }
  // The global printer points at a member of this fixture, so it has to be restored before the
  // fixture is destroyed or later logging would use a dangling pointer.
  void TearDown() override { VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter); }

  // The clock moves after the packet is loaded, so a frame is stamped with its arrival time. The
  // step is 20 ms whatever the frame's size.
  bool Load(const std::string& frame) {
    const bool ok = _player.LoadPacket(frame.data(), static_cast<int>(frame.size()));
    _clock.advanceMillis(20);
    return ok;
  }

  ManualClock _clock;
  RecordingLog _log;
  RecordingAsr _asr;
  // Declared last because it holds a callback into _clock: members are built in order and
  // destroyed in reverse, so the player goes first.
  BlueMixPlayer _player{_clock.fn()};
};

TEST_F(BlueMixPlayerTest, FormatIsSixteenKilohertzMonoSixteenBit) {
  int rate = 0, channels = 0, bits = 0;
  _player.GetInputFormat(&rate, &channels, &bits);
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(bits, 16);
  EXPECT_FALSE(_player.SetInputFormat(8000, 2, 8));
  _player.GetInputFormat(&rate, &channels, &bits);
  EXPECT_EQ(rate, 16000);
  EXPECT_TRUE(_player.BelowMaxPreload());
}

// PCM from an independent generator: the bins hold the peaks it computed,
// and the recogniser receives every byte unchanged.
TEST_F(BlueMixPlayerTest, PeaksOfGeneratedPcm) {
  voro_test::TempDir dir;
  const auto result =
      voro_test::RunCommand("/usr/bin/python3 " + voro_test::ShellQuote(voro_test::SourcePath("tests/tarrow/utils/audio/make_levels_pcm.py")) + " " +
                            voro_test::ShellQuote(dir.file("s.raw")) + " " + voro_test::ShellQuote(dir.file("s.json")));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::string pcm = voro_test::ReadFile(dir.file("s.raw"));
  Json::Value expected;
  std::istringstream(voro_test::ReadFile(dir.file("s.json"))) >> expected;
  // Two bytes per sample; a truncated file stops the test here instead of producing misleading
  // peaks.
  ASSERT_EQ(pcm.size(), expected["samples"].asUInt() * 2);

  // 640 bytes are 320 samples, or 20 ms at 16 kHz.
  for (size_t off = 0; off < pcm.size(); off += 640) ASSERT_TRUE(Load(pcm.substr(off, 640)));
  EXPECT_EQ(_asr.received, pcm);

  const auto history = _player.GetLevelHistory();
  const Json::Value& peaks = expected["peaks"];
  ASSERT_EQ(history.size(), peaks.size());
  uint64_t key = 0;
  for (const auto& [binKey, level] : history) {
    SCOPED_TRACE(binKey);
    EXPECT_EQ(binKey, key);
    EXPECT_EQ(level, peaks[static_cast<Json::ArrayIndex>(key / 100)].asDouble());
    // Read back by time: the middle of each bin.
    EXPECT_EQ(_player.GetLevelHistoryAt(kT0 + milliseconds(static_cast<long>(key) + 50)), level);
    key += 100;
  }
  // The magnitude of -32768 does not fit in int16_t, so the peak must be held in a wider type.
  EXPECT_EQ(_player.nPeakLevel.load(), 32768u);
}

// Bytes are little-endian and signed, and the level is the magnitude: 0x80, 0x10 reads as 0x1080 =
// 4224, while 0xFF, 0xFF reads as -1 and gives 1.
TEST_F(BlueMixPlayerTest, SampleLevels) {
  const struct {
    uint8_t lo, hi;
    double level;
  } kCases[] = {
      {0x80, 0x10, 4224}, {0x00, 0x80, 32768}, {0xFF, 0xFF, 1}, {0xFF, 0x7F, 32767}, {0x00, 0x00, 0}, {0x78, 0x00, 120},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    // Starts a new history per case; otherwise the 32768 of the second case would remain the peak
    // of bin 0 for those after it.
    _player.Initialize();
    std::string frame(640, '\0');
    // The offset must be even so that both bytes land in the same sample, here sample 50.
    frame[100] = static_cast<char>(c.lo);
    frame[101] = static_cast<char>(c.hi);
    Load(frame);
    EXPECT_EQ(_player.GetLevelHistoryAt(_player.GetLevelHistoryStartTime() + milliseconds(10)), c.level);
    EXPECT_EQ(_player.GetLevelHistory().at(0), c.level);
  }
}

TEST_F(BlueMixPlayerTest, BinsCountSamplesNotClock) {
  // Five 640-byte frames fill bin 0; the next sample opens bin 100.
  for (int i = 0; i < 5; ++i) Load(Frame(500));
  EXPECT_EQ(_player.GetLevelHistory().size(), 1u);
  Load(Frame(0, 1));
  const auto history = _player.GetLevelHistory();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.at(100), 0.0);
  // A trailing odd byte is no sample.
  const std::string odd = Frame(0, 1) + "\x7f";
  // Were the stray 0x7f measured, the bin's level would rise above 0.
  Load(odd);
  EXPECT_EQ(_player.GetLevelHistory().at(100), 0.0);
}

// Bins are half-open: offset 99 still reads the first bin and 100 the second. Times before the
// start, past the last bin or not a valid date give 0.
TEST_F(BlueMixPlayerTest, ReadsByDistanceFromStart) {
  FeedBin(_player, _clock, 700);
  FeedBin(_player, _clock, 900);
  const struct {
    long offsetMs;
    double level;
  } kCases[] = {
      {-1, 0.0}, {0, 700}, {99, 700}, {100, 900}, {149, 900}, {199, 900}, {200, 0.0}, {100000, 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offsetMs);
    EXPECT_EQ(_player.GetLevelHistoryAt(kT0 + milliseconds(c.offsetMs)), c.level);
  }
  EXPECT_EQ(_player.GetLevelHistoryAt(ptime(boost::posix_time::not_a_date_time)), 0.0);
  EXPECT_EQ(_player.GetLevelHistoryStartTime(), kT0);
}

TEST_F(BlueMixPlayerTest, TimeBaseIsTheFirstAcceptedFrame) {
  // Frames the recogniser does not accept are forwarded but not measured.
  _asr.ready = false;
  Load(Frame(5000));
  Load(Frame(5000));
  EXPECT_EQ(_asr.calls, 2);
  EXPECT_TRUE(_player.GetLevelHistory().empty());
  _asr.ready = true;
  const ptime firstAccepted = _clock.now();
  Load(Frame(5000));
  EXPECT_EQ(_player.GetLevelHistoryStartTime(), firstAccepted);
  EXPECT_EQ(_player.GetLevelHistoryAt(firstAccepted + milliseconds(10)), 5000.0);
  // The first accepted frame arrived at 40 ms, so this time lies before the start of the history.
  EXPECT_EQ(_player.GetLevelHistoryAt(kT0 + milliseconds(10)), 0.0);
}

// An empty packet succeeds even with a null pointer or no recogniser, and is not forwarded. A
// negative length is refused before the recogniser is called.
TEST_F(BlueMixPlayerTest, LoadPacketEdges) {
  EXPECT_TRUE(_player.LoadPacket(nullptr, 0));
  EXPECT_EQ(_asr.calls, 0);
  const std::string f = Frame(100);
  EXPECT_FALSE(_player.LoadPacket(f.data(), -640));
  EXPECT_EQ(_asr.calls, 0);
  _player.pAsrProvider = nullptr;
  EXPECT_FALSE(_player.LoadPacket(f.data(), 640));
  EXPECT_TRUE(_player.LoadPacket(f.data(), 0));
  EXPECT_TRUE(_player.GetLevelHistory().empty());
}

// A frame is quiet up to a peak of 120 and loud from 121. The return value turns true on the
// 3000th quiet frame in a row, which is 60 s of audio, and stays true until a loud one. Calls are
// counted, not clock time, since the clock never moves here.
TEST_F(BlueMixPlayerTest, SilencePeriodLogsOnceEachWay) {
  const std::string detected = "Audio: silence period detected, hibernating recognition\n";
  const std::string ended = "Audio: silence period ended, recognition should restart\n";
  const std::string quiet = Frame(120), loud = Frame(121);

  for (int i = 0; i < 2999; ++i) EXPECT_FALSE(_player.setPeakLevels(quiet.data(), 640));
  EXPECT_FALSE(_player.setPeakLevels(loud.data(), 640));  // 2999 then loud: nothing
  EXPECT_TRUE(_log.take().empty());

  for (int i = 0; i < 2999; ++i) _player.setPeakLevels(quiet.data(), 640);
  EXPECT_TRUE(_log.take().empty());
  EXPECT_TRUE(_player.setPeakLevels(quiet.data(), 640));  // the 3000th
  EXPECT_EQ(_log.take(), std::vector<std::string>{detected});
  EXPECT_TRUE(_player.setPeakLevels(quiet.data(), 640));
  EXPECT_TRUE(_player.setPeakLevels(nullptr, 0));  // no sample: silent
  EXPECT_TRUE(_log.take().empty());
  EXPECT_FALSE(_player.setPeakLevels(loud.data(), 640));
  EXPECT_EQ(_log.take(), std::vector<std::string>{ended});
  EXPECT_FALSE(_player.setPeakLevels(quiet.data(), 640));  // counting from 0 again
}

TEST_F(BlueMixPlayerTest, AboveMinBufferWithinTheJitterBuffersDelay) {
  Load(Frame());
  // Load has already advanced the clock by 20 ms, so that is taken off to get the arrival time.
  const ptime loaded = _clock.now() - milliseconds(20);
  const struct {
    int64_t afterMicros;
    bool above;
  } kCases[] = {{0, true}, {20000, true}, {160000, true}, {160001, false}, {15000000, false}, {60000000, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.afterMicros);
    // Set from the arrival time rather than advanced, so the cases do not add up. The limit of 160
    // ms is inclusive.
    _clock.micros = (loaded - kT0).total_microseconds() + c.afterMicros;
    EXPECT_EQ(_player.AboveMinBuffer(), c.above);
  }
  BlueMixPlayer fresh(_clock.fn());
  EXPECT_FALSE(fresh.AboveMinBuffer());  // never started
}

TEST_F(BlueMixPlayerTest, ResetStartsANewHistory) {
  FeedBin(_player, _clock, 800);
  // Discards earlier lines so that the next comparison sees only what Reset logs.
  _log.take();
  EXPECT_TRUE(_player.Reset());
  EXPECT_EQ(_log.take(), std::vector<std::string>{"TRACE: audio player resetting\n"});
  EXPECT_TRUE(_player.GetLevelHistory().empty());
  EXPECT_EQ(_player.GetLevelHistoryStartTime(), _clock.now());
  FeedBin(_player, _clock, 300);
  EXPECT_EQ(_player.GetLevelHistory().at(0), 300.0);
  // Reset clears the bins but not this overall peak, so 800 outlives the later 300.
  EXPECT_EQ(_player.nPeakLevel.load(), 800u);  // since construction
}

// Memory stays flat: bins older than the retention span are dropped.
TEST_F(BlueMixPlayerTest, HistoryKeepsTheRetentionSpan) {
  constexpr uint64_t kBins = BlueMixPlayer::_kLevelHistoryRetentionMillis / 100;
  // Levels run from 1 to 10000, so they fit int16_t and are never 0, which keeps a stored bin
  // distinct from a pruned one. Ten bins too many push out keys 0 to 900, leaving 1000 as the
  // oldest; it was fed with i = 10 and so holds 11.
  for (uint64_t i = 0; i < kBins + 10; ++i) FeedBin(_player, _clock, static_cast<int16_t>(i % 10000 + 1));
  const auto history = _player.GetLevelHistory();
  ASSERT_EQ(history.size(), kBins);
  EXPECT_EQ(history.begin()->first, 1000u);
  EXPECT_EQ(history.rbegin()->first, (kBins + 9) * 100);
  EXPECT_EQ(_player.GetLevelHistoryAt(kT0 + milliseconds(950)), 0.0);  // pruned
  EXPECT_EQ(_player.GetLevelHistoryAt(kT0 + milliseconds(1050)), 11.0);
  EXPECT_EQ(_player.GetLevelHistoryAt(kT0 + milliseconds(static_cast<long>((kBins + 9) * 100 + 50))),
            static_cast<double>((kBins + 9) % 10000 + 1));
}

}  // namespace
