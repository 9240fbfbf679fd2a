// A channel's program audio through the track's player into its provider:
// Opus frames from the library's encoder arrive as 16 kHz mono PCM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TrackAudioFeed.h"
#include "TrackTestSupport.h"

namespace {

using namespace track_test;

class AsrTrackAudioTest : public TrackFixture {};

int16_t SampleAt(const std::string& pcm, size_t i) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(pcm[2 * i]) |
                                                    (static_cast<uint8_t>(pcm[2 * i + 1]) << 8)));
}

TEST_F(AsrTrackAudioTest, OpusFramesReachTheProviderAsSixteenKilohertzPcm) {
  makeProbeTrack(1);
  VoroAPI::RTPConnection& program = conn.AudioProgram(1);
  AudioFeed feed;
  feed.start(program);
  for (int i = 0; i < 60; ++i) feed.step();

  const auto lengths = probe->chunkLengths();
  ASSERT_EQ(lengths.size(), program.GetPacketPlayCount());
  ASSERT_GE(lengths.size(), 50u);
  for (size_t len : lengths) EXPECT_EQ(len, 640u) << "320 samples of 16-bit mono: 20 ms at 16 kHz";

  // The decoded tone is there, as loud as it was made and at its pitch:
  // 440 Hz at 16 kHz crosses zero 880 times a second.
  const std::string pcm = probe->audio();
  const size_t from = 20 * 320, to = 45 * 320;  // 0.5 s once the decoder has settled
  ASSERT_GE(pcm.size(), to * 2);
  int peak = 0;
  int crossings = 0;
  for (size_t i = from; i < to; ++i) {
    peak = std::max(peak, std::abs(int{SampleAt(pcm, i)}));
    if ((SampleAt(pcm, i - 1) < 0) != (SampleAt(pcm, i) < 0)) ++crossings;
  }
  EXPECT_GT(peak, 5000);
  EXPECT_LT(peak, 7000);
  EXPECT_NEAR(crossings, 440, 6);
  // And the player measured it on its way.
  EXPECT_GT(track->getAudioPlayer().nPeakLevel.load(), 3000u);

  track->shutdown();
  EXPECT_FALSE(program.bAudioPlaying());
  const size_t before = probe->chunkLengths().size();
  for (int i = 0; i < 5; ++i) feed.step();
  EXPECT_EQ(probe->chunkLengths().size(), before) << "nothing reaches a provider after shut-down";
}

// A stream that pauses (a break, a muted encoder): the frames the jitter
// buffer held reach the provider, and silence follows them within the
// buffer's own delay, so the recogniser ends the last words at once.
TEST_F(AsrTrackAudioTest, AStreamThatPausesIsPlayedOutThenSilence) {
  makeProbeTrack(0);
  VoroAPI::RTPConnection& program = conn.AudioProgram(0);
  AudioFeed feed;
  feed.start(program);
  for (int i = 0; i < 100; ++i) {
    feed.step();
    clock.advanceMillis(20);
  }
  const uint32_t playedAtPause = program.GetPacketPlayCount();
  const size_t storedAtPause = program.GetSocket().pktStoreNumBuffered();
  const auto isSilent = [](const std::string& pcm, size_t from, size_t len) {
    return pcm.find_first_not_of('\0', from) >= from + len;
  };
  // Ticks after the last packet until the provider's newest chunk is silence.
  constexpr uint32_t kDelayTicks = VoroAPI::RTPConnection::kInitialLatencyTarget;
  uint32_t ticks = 0;
  for (;;) {
    const auto lengths = probe->chunkLengths();
    const std::string pcm = probe->audio();
    ASSERT_FALSE(lengths.empty());
    if (isSilent(pcm, pcm.size() - lengths.back(), lengths.back())) break;
    ASSERT_LT(ticks, 4 * kDelayTicks) << "no silence after the stream paused";
    feed.tick();
    clock.advanceMillis(20);
    ++ticks;
  }
  // Every packet that had come reached the provider: none left, none dropped.
  const auto stats = program.GetStats();
  EXPECT_EQ(program.GetSocket().pktStoreNumBuffered(), 0u);
  EXPECT_EQ(stats.packetsLeaked, 0u);
  EXPECT_EQ(stats.framesLate, 0u);
  EXPECT_GE(stats.packetsPlayedOut, playedAtPause + storedAtPause);
  // What was stored drains a frame a tick (at most the target, or it would
  // have leaked), then the buffer's delay passes.
  EXPECT_LE(ticks, 2 * kDelayTicks + 1);
  EXPECT_GE(stats.silentFrames, 1u);
  const size_t heard = probe->chunkLengths().size();
  for (int i = 0; i < 10; ++i) {
    feed.tick();
    clock.advanceMillis(20);
  }
  EXPECT_EQ(probe->chunkLengths().size(), heard + 10) << "silence goes on while the pause lasts";
}

TEST_F(AsrTrackAudioTest, ProviderNotReadyStillGetsEveryChunk) {
  makeProbeTrack(0);
  probe->ready = false;
  AudioFeed feed;
  feed.start(conn.AudioProgram(0));
  for (int i = 0; i < 20; ++i) feed.step();
  EXPECT_EQ(probe->chunkLengths().size(), conn.AudioProgram(0).GetPacketPlayCount());
  EXPECT_EQ(track->getAudioPlayer().nPeakLevel.load(), 0u) << "no metering while the provider is not ready";
}

}  // namespace
