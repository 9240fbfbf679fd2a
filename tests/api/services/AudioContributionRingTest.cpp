#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <string>
#include <vector>

#include "AudioContributionNetMessage.h"
#include "AudioContributionRing.h"

using VoroAPI::AudioContributionRing;

namespace {

// 20 ms of a tone, encoded by libopus at the given rate.
std::string OpusFrame(int rate) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
  EXPECT_EQ(err, OPUS_OK);
  const int n = rate / 50;
  std::vector<opus_int16> pcm(n);
  for (int i = 0; i < n; ++i) pcm[i] = static_cast<opus_int16>(8000 * std::sin(i * 0.1));
  unsigned char out[4000];
  const int len = opus_encode(enc, pcm.data(), n, out, sizeof out);
  opus_encoder_destroy(enc);
  EXPECT_GT(len, 0);
  return std::string(reinterpret_cast<char*>(out), len > 0 ? len : 0);
}

DavAde::AudioContributionNetMessage Contribution(int service, const std::string& payload, int channels = 1,
                                                 const std::string& codec = "opus") {
  DavAde::AudioContributionNetMessage m;
  m.SetServiceNum(service);
  m.SetCodec(codec);
  m.SetChannels(channels);
  m.SetSampleRate(16000);
  m.SetSampleDepth(16);
  m.SetPayload(payload);
  return m;
}

}  // namespace

TEST(AudioContributionRing, CollectsDecodedFramesPerService) {
  AudioContributionRing ring;
  const std::string frame = OpusFrame(16000);
  ring.Accept(Contribution(1, frame));  // not collecting yet
  EXPECT_EQ(ring.BufferedSamples(0), 0u);
  ring.Enable(0, true, 16000);
  EXPECT_EQ(ring.Capacity(0), 16000u * 20);
  ring.Accept(Contribution(1, frame));
  EXPECT_EQ(ring.BufferedSamples(0), 320u);
  EXPECT_EQ(ring.BufferedSamples(1), 0u);

  struct Dropped {
    const char* name;
    DavAde::AudioContributionNetMessage msg;
  };
  const Dropped kDropped[] = {
      {"service 0", Contribution(0, frame)},
      {"service 7", Contribution(7, frame)},
      {"two channels", Contribution(1, frame, 2)},
      {"other codec", Contribution(1, frame, 1, "pcm")},
      {"empty payload", Contribution(1, "")},
      {"service not collecting", Contribution(2, frame)},
  };
  for (const Dropped& d : kDropped) {
    SCOPED_TRACE(d.name);
    ring.Accept(d.msg);
    EXPECT_EQ(ring.BufferedSamples(0), 320u);
    EXPECT_EQ(ring.BufferedSamples(1), 0u);
  }
}

TEST(AudioContributionRing, TakeAndCapacityRules) {
  AudioContributionRing ring;
  ring.Enable(0, true, 16000);
  const std::string frame = OpusFrame(16000);
  // 25 s of audio without a reader keeps the newest 20 s.
  for (int i = 0; i < 25 * 50; ++i) ring.Accept(Contribution(1, frame));
  EXPECT_EQ(ring.BufferedSamples(0), 16000u * 20);
  EXPECT_TRUE(ring.Take(0, 0).empty());
  EXPECT_EQ(ring.Take(0, 100).size(), 100u);
  // Halving the rate halves the capacity and keeps the oldest that fit.
  ring.Enable(0, true, 8000);
  EXPECT_EQ(ring.Capacity(0), 8000u * 20);
  EXPECT_EQ(ring.BufferedSamples(0), 8000u * 20);
  // Disabling keeps what was collected readable.
  ring.Enable(0, false, 8000);
  EXPECT_FALSE(ring.IsCollecting(0));
  EXPECT_EQ(ring.Take(0, 1000000).size(), 8000u * 20);
  EXPECT_EQ(ring.BufferedSamples(0), 0u);
  EXPECT_TRUE(ring.Take(6, 10).empty());
  EXPECT_TRUE(ring.Take(-1, 10).empty());
}

TEST(AudioContributionRing, RatesOpusRefusesLeaveTheServiceOff) {
  for (unsigned rate : {8000u, 12000u, 16000u, 24000u, 48000u}) {
    AudioContributionRing ring;
    ring.Enable(2, true, rate);
    EXPECT_TRUE(ring.IsCollecting(2)) << rate;
  }
  AudioContributionRing ring;
  ring.Enable(2, true, 44100);
  EXPECT_FALSE(ring.IsCollecting(2));
  ring.Accept(Contribution(3, OpusFrame(16000)));
  EXPECT_EQ(ring.BufferedSamples(2), 0u);
}
