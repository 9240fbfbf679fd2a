/*
 * Judges the codec by the sound it yields: tones are encoded and decoded, or decoded from a file
 * made by opusenc, and then measured for peak frequency, signal-to-noise ratio and level. The
 * up-sampling filters are run sample by sample and compared with gains computed by a Python
 * script. The measuring helpers project the signal onto a sine and a cosine, which is accurate
 * when the samples span whole periods, so the tests cut their windows to fit and drop the start,
 * where coder and filters are still settling. The sox, opusenc and python3 commands must be
 * available.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "TestDirs.h"
#include "TestSupport.h"
#include "UpsamplingFilters.h"
#include "VoroAudioCodec.h"
#include "VoroOpusCodecV1.h"

namespace {

using namespace VoroAPI;

constexpr double kPi = 3.14159265358979323846;

// Amplitude of the component at f in x (sampled at rate), by projection.
double AmplitudeAt(const std::vector<double>& x, double f, double rate) {
  double re = 0, im = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    re += x[n] * std::cos(2 * kPi * f * n / rate);
    im += x[n] * std::sin(2 * kPi * f * n / rate);
  }
  // A tone of amplitude A sums to about A * n / 2 whatever its phase, hence the factor 2. At f = 0
  // the result would be twice the mean, so a constant signal needs its own measure.
  return 2 * std::sqrt(re * re + im * im) / static_cast<double>(x.size());
}

// Power of a pure tone fitted at f versus what is left: the SNR in dB.
double ToneSnrDb(const std::vector<double>& x, double f, double rate) {
  double re = 0, im = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    re += x[n] * std::cos(2 * kPi * f * n / rate);
    im += x[n] * std::sin(2 * kPi * f * n / rate);
  }
  // Scaled by 2 / n, the sums become the cosine and sine coefficients of the best fitting tone, so
  // a change of level or phase does not count as noise.
  re *= 2.0 / x.size();
  im *= 2.0 / x.size();
  double signal = 0, noise = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double fit = re * std::cos(2 * kPi * f * n / rate) + im * std::sin(2 * kPi * f * n / rate);
    signal += fit * fit;
    // Everything the fit does not explain lands here: coding noise, harmonics, offset and other
    // tones. A result of 20 dB means the tone has 100 times the power of this rest.
    noise += (x[n] - fit) * (x[n] - fit);
  }
  return 10 * std::log10(signal / noise);
}

// The strongest DFT bin between 50 Hz and 4 kHz, in Hz (the SNR covers the
// rest of the band).
double PeakFrequency(const std::vector<double>& x, double rate) {
  double best = 0, bestF = 0;
  // The grid has 440 on it, and a tolerance of 10 Hz admits just the neighbouring bins. Silence
  // never beats the initial 0 and gives 0 Hz.
  for (double f = 50; f < 4000; f += 10) {
    const double a = AmplitudeAt(x, f, rate);
    if (a > best) {
      best = a;
      bestF = f;
    }
  }
  return bestF;
}

std::vector<short> Tone(double f, double amplitude, size_t n, double rate = 16000) {
  std::vector<short> out(n);
  // The cast drops the fraction, and the amplitude has to stay within the range of a short.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<short>(amplitude * std::sin(2 * kPi * f * i / rate));
  return out;
}

TEST(AudioCodec, OutputFormats) {
  struct Case {
    const char* name;
    int rate, channels, bits;
    bool bAccepted;
    int frameBytes;  // of an Opus codec afterwards
  };
  // Sizes are 20 ms of 16-bit samples: 48000 / 50 = 960 samples, times 2 channels, times 2 bytes
  // is 3840, and 16 kHz mono gives 320 * 2 = 640. Refused rows expect 3840 because a refused call
  // leaves the initial 48 kHz stereo format in place.
  const Case kCases[] = {
      {"48 kHz stereo", 48000, 2, 16, true, 3840},
      {"48 kHz mono", 48000, 1, 16, true, 1920},
      {"16 kHz mono", 16000, 1, 16, true, 640},
      {"16 kHz stereo", 16000, 2, 16, true, 1280},
      {"44.1 kHz", 44100, 2, 16, false, 3840},
      {"three channels", 48000, 3, 16, false, 3840},
      {"8-bit samples", 16000, 1, 8, false, 3840},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    VoroOpusCodecV1 codec;
    EXPECT_EQ(codec.SetOutputFormat(c.rate, c.channels, c.bits), c.bAccepted);
    EXPECT_EQ(codec.GetOutputFrameSize(), c.frameBytes);
    // The input side does not follow the output format: it stays at 320 mono samples of 2 bytes.
    EXPECT_EQ(codec.GetTxFrameInputBytes(), 640);
    int rate = 0, channels = 0, bits = 0;
    codec.GetOutputFormat(&rate, &channels, &bits);
    EXPECT_EQ(rate, c.bAccepted ? c.rate : 48000);
  }
}

TEST(AudioCodec, BareCodecCarriesOnlyAFormat) {
  VoroCodecV1 bare(true);
  EXPECT_EQ(bare.GetRtpPayloadType(), -1);
  EXPECT_EQ(bare.GetOutputFrameSize(), 0);
  EXPECT_TRUE(bare.SetOutputFormat(16000, 1, 16));
  char pcm[640] = {};
  char out[256];
  int outLen = -1;
  EXPECT_FALSE(bare.EncodePacket(pcm, sizeof(pcm), out, &outLen)) << "no coder: nothing to send";
  // The length is set to the 4 bytes in front of the payload even though the call fails, so a
  // caller has to test the result and not the length.
  EXPECT_EQ(outLen, 4);
  EXPECT_FALSE(bare.DecodePacket("abc", 3, out, &outLen));

  VoroAudioCodec base;
  EXPECT_EQ(base.GetRtpPayloadType(), -1);
  EXPECT_FALSE(base.SetOutputFormat(16000, 1, 16));

  VoroOpusAesCodecV1 aes;
  EXPECT_EQ(aes.GetRtpPayloadType(), 99);
  VoroOpusCodecV1 asFloat(false);
  EXPECT_EQ(asFloat.GetRtpPayloadType(), 98);
  EXPECT_EQ(asFloat.GetOutputFrameSize(), 3840) << "fixed point whatever it is told";
}

// Encodes `pcm` frame by frame and decodes it again.
std::vector<double> RoundTrip(VoroOpusCodecV1& coder, VoroOpusCodecV1& decoder, const std::vector<short>& pcm,
                              int channelToKeep, int channels) {
  std::vector<double> out;
  // The buffer is sized from the decoder's current format, so SetOutputFormat has to come before
  // this function.
  std::vector<char> decoded(static_cast<size_t>(decoder.GetOutputFrameSize()));
  // Takes 320 samples, 20 ms at 16 kHz, per packet; a shorter remainder at the end is dropped.
  for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
    char packet[4 + 200];
    int packetLen = 0;
    EXPECT_TRUE(coder.EncodePacket(reinterpret_cast<const char*>(pcm.data() + at), 640, packet, &packetLen));
    EXPECT_GT(packetLen, 4);
    EXPECT_LE(packetLen, 204);
    int decodedLen = 0;
    // Encoding puts 4 bytes ahead of the Opus data, and the decoder wants only the data.
    EXPECT_TRUE(decoder.DecodePacket(packet + 4, packetLen - 4, decoded.data(), &decodedLen));
    EXPECT_EQ(decodedLen, decoder.GetOutputFrameSize());
    const auto* samples = reinterpret_cast<const short*>(decoded.data());
    // Channels are interleaved. For 48 kHz stereo 3840 bytes are 1920 samples, and stepping by 2
    // from channelToKeep keeps 960 of one channel.
    for (int i = channelToKeep; i < decodedLen / 2; i += channels) out.push_back(samples[i]);
  }
  return out;
}

TEST(AudioCodec, ToneSurvivesEncodeAndDecode) {
  const std::vector<short> tone = Tone(440, 8000, 320 * 50);
  struct Case {
    const char* name;
    int rate, channels;
  };
  for (const Case c : {Case{"16 kHz mono", 16000, 1}, Case{"48 kHz stereo", 48000, 2}}) {
    SCOPED_TRACE(c.name);
    VoroOpusCodecV1 coder, decoder;
    ASSERT_TRUE(decoder.SetOutputFormat(c.rate, c.channels, 16));
    for (int ch = 0; ch < c.channels; ++ch) {
      // Each channel repeats the whole round trip with the same coder and decoder, so the second
      // pass starts from the state the first one left.
      std::vector<double> out = RoundTrip(coder, decoder, tone, ch, c.channels);
      ASSERT_EQ(out.size(), tone.size() * static_cast<size_t>(c.rate / 16000));
      // One second of tone loses its first 0.2 s; the remaining 0.8 s holds exactly 352 periods of
      // 440 Hz.
      out.erase(out.begin(), out.begin() + static_cast<long>(out.size() / 5));  // the coder's start
      EXPECT_NEAR(PeakFrequency(out, c.rate), 440, 10);
      EXPECT_GT(ToneSnrDb(out, 440, c.rate), 20);
      EXPECT_NEAR(AmplitudeAt(out, 440, c.rate), 8000, 800) << "the up-sampler keeps the level";
    }
  }
}

TEST(AudioCodec, ShortInputAndBadPayloadsAreRefused) {
  VoroOpusCodecV1 codec;
  char pcm[640] = {};
  char out[4000];
  int outLen = 0;
  // The refusals are reported on standard output, which is captured to check their text.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(codec.EncodePacket(pcm, 600, out, &outLen)) << "the coder would read past the buffer";
  EXPECT_FALSE(codec.DecodePacket("\xff\xff\xff", 3, out, &outLen));
  const std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_NE(lines.find("wrong amount of Voro samples into encoder frame - 600"), std::string::npos) << lines;
  EXPECT_NE(lines.find("opus_decode() returned"), std::string::npos) << lines;
  // Still usable afterwards.
  EXPECT_TRUE(codec.EncodePacket(pcm, 640, out, &outLen));
  std::vector<char> pcmOut(static_cast<size_t>(codec.GetOutputFrameSize()));
  // The length argument is computed before the call, so outLen can also receive the decoded size.
  EXPECT_TRUE(codec.DecodePacket(out + 4, outLen - 4, pcmOut.data(), &outLen));
}

// The packets of an Ogg Opus file, headers included, by the page lacing.
std::vector<std::string> OggPackets(const std::string& file) {
  std::vector<std::string> packets;
  std::string current;
  size_t pos = 0;
  // A page starts with 27 fixed bytes, the last of which counts the lacing values that follow.
  // Parsing ends at a cut header or at anything that is not a page.
  while (pos + 27 <= file.size() && file.compare(pos, 4, "OggS") == 0) {
    const size_t nSegments = static_cast<unsigned char>(file[pos + 26]);
    size_t body = pos + 27 + nSegments;
    // The bound on body matters twice: append throws when its start lies past the end, and a body
    // within the file means the lacing table before it is too.
    for (size_t i = 0; i < nSegments && body <= file.size(); ++i) {
      const size_t lace = static_cast<unsigned char>(file[pos + 27 + i]);
      current.append(file, body, lace);
      body += lace;
      // A value of 255 means the packet goes on, so 600 bytes are laced as 255, 255, 90 and 510
      // bytes as 255, 255, 0. As current is kept between pages, a packet split across two pages is
      // joined.
      if (lace < 255) {
        packets.push_back(current);
        current.clear();
      }
    }
    pos = body;
  }
  return packets;
}

TEST(AudioCodec, OpusencFileDecodesHere) {
  const voro_test::TempDir dir;
  const auto made = voro_test::RunCommand("sox -n -r 16000 -c 1 -b 16 " + dir.file("tone.wav") +
                                          " synth 2 sine 440 vol 0.3 && opusenc --quiet --framesize 20 " +
                                          dir.file("tone.wav") + " " + dir.file("tone.opus"));
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::vector<std::string> packets = OggPackets(voro_test::ReadFile(dir.file("tone.opus")));
  // Two seconds in 20 ms frames make about 100 audio packets after the two header packets; 90
  // leaves some slack.
  ASSERT_GT(packets.size(), 2u + 90);
  ASSERT_EQ(packets[0].compare(0, 8, "OpusHead"), 0);
  ASSERT_EQ(packets[1].compare(0, 8, "OpusTags"), 0);

  VoroOpusCodecV1 decoder;
  ASSERT_TRUE(decoder.SetOutputFormat(16000, 1, 16));
  std::vector<double> out;
  std::vector<char> pcm(640);
  for (size_t i = 2; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    int len = 0;
    ASSERT_TRUE(decoder.DecodePacket(packets[i].data(), static_cast<int>(packets[i].size()), pcm.data(), &len));
    ASSERT_EQ(len, 640) << "20 ms at 16 kHz";
    const auto* samples = reinterpret_cast<const short*>(pcm.data());
    for (int n = 0; n < 320; ++n) out.push_back(samples[n]);
  }
  // Keeps 0.5 s to 1.5 s, clear of both ends of the file and exactly 440 periods long. The packet
  // count checked above guarantees enough samples.
  std::vector<double> middle(out.begin() + 8000, out.begin() + 24000);
  EXPECT_NEAR(PeakFrequency(middle, 16000), 440, 10);
  EXPECT_GT(ToneSnrDb(middle, 440, 16000), 20);
  EXPECT_NEAR(AmplitudeAt(middle, 440, 16000), 0.3 * 32767, 1000);
}

// Exposes the up-sampler of the fixed-point form.
struct Upsampler : VoroCodecV1 {
  Upsampler() : VoroCodecV1(true) {}
  using VoroCodecV1::_resampleFixed;
};

TEST(UpsamplingFilters, ResponsesMatchAnIndependentComputation) {
  const std::vector<int> freqs = {0, 500, 1000, 3000, 5000, 7000, 7400, 8000, 10000, 15000, 20000};
  std::string args;
  for (int f : freqs) args += " " + std::to_string(f);
  // The script answers with one line per frequency, in the order asked: the frequency, the
  // fixed-point gain and the floating-point gain.
  const auto result = voro_test::RunCommand(
      "python3 " + voro_test::ShellQuote(voro_test::SourcePath("tests/api/media/filter_response.py")) + args, false);
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::istringstream in(result.output);
  for (int f : freqs) {
    SCOPED_TRACE(f);
    int pf = 0;
    double fixedGain = 0, floatGain = 0;
    ASSERT_TRUE(in >> pf >> fixedGain >> floatGain);
    ASSERT_EQ(pf, f);

    // Both filters are made anew for each frequency, since they carry state from one sample to the
    // next.
    merged_biquad_series* series = init_voro_fixedpoint_filter();
    iir_filter* filter = init_filter_8k_9();
    std::vector<double> fixedOut, floatOut;
    const double amplitude = 8000;
    for (int n = 0; n < 9600; ++n) {
      const double x = f == 0 ? amplitude : amplitude * std::cos(2 * kPi * f * n / 48000.0);
      const short y = run_filter(series, static_cast<short>(x));
      // The floating-point filter is fed samples scaled to the range of -1 to 1, and its output is
      // scaled back for the comparison.
      const double yf = run_filter(filter, x / 32768.0);
      // The first 0.1 s lets the filters settle. The 4800 samples kept span 0.1 s, a whole number
      // of periods for each listed frequency.
      if (n >= 4800) {
        fixedOut.push_back(y);
        floatOut.push_back(yf * 32768.0);
      }
    }
    destroy_filter(series);
    destroy_filter(filter);
    auto measured = [&](const std::vector<double>& y) {
      // The projection would double a constant signal, so 0 Hz is measured by its mean.
      if (f != 0) return AmplitudeAt(y, f, 48000) / amplitude;
      double mean = 0;
      for (double v : y) mean += v;
      return mean / y.size() / amplitude;
    };
    // The absolute part of the tolerance matters where the gain is near zero, the relative part in
    // the pass band: a gain of 1 may be off by 0.03.
    EXPECT_NEAR(measured(fixedOut), fixedGain, 0.01 + 0.02 * fixedGain);
    EXPECT_NEAR(measured(floatOut), floatGain, 0.002 + 0.01 * floatGain);
  }
}

TEST(UpsamplingFilters, UpsamplerKeepsTheBandAndRemovesImages) {
  Upsampler up;
  ASSERT_TRUE(up.SetOutputFormat(48000, 1, 16));
  const std::vector<short> tone = Tone(1000, 6000, 3200);
  std::vector<short> out(3 * tone.size());
  int count = 0;
  up._resampleFixed(tone.data(), static_cast<int>(tone.size()), out.data(), &count);
  ASSERT_EQ(count, static_cast<int>(out.size()));
  std::vector<double> y(out.begin() + 4800, out.end());
  EXPECT_NEAR(AmplitudeAt(y, 1000, 48000), 6000, 300);
  // Raising 16 kHz to 48 kHz by inserting zeros mirrors the 1000 Hz tone around 16000 Hz, at 15000
  // and 17000 Hz.
  EXPECT_LT(AmplitudeAt(y, 15000, 48000), 20) << "image of the zero stuffing";
  EXPECT_LT(AmplitudeAt(y, 17000, 48000), 20);

  // Inputs beyond a third of full scale are clipped before the filter.
  testing::internal::CaptureStdout();
  // The largest value that can be tripled within a short: 3 * 10922 = 32766, while 3 * 10923 =
  // 32769 exceeds 32767.
  const short below[1] = {10922};
  up._resampleFixed(below, 1, out.data(), &count);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  const short above[1] = {11000};
  up._resampleFixed(above, 1, out.data(), &count);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("clipping at input! - sample value was 11000"),
            std::string::npos);

  // Stereo doubles every sample.
  ASSERT_TRUE(up.SetOutputFormat(48000, 2, 16));
  // Four input samples become 3 * 4 = 12 at 48 kHz, each written to both channels, 24 in all.
  std::vector<short> stereo(6 * 4);
  const short four[4] = {100, 200, 300, 400};
  up._resampleFixed(four, 4, stereo.data(), &count);
  EXPECT_EQ(count, 24);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(stereo[2 * i], stereo[2 * i + 1]);
}

}  // namespace
