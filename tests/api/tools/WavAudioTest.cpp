// WAV files as Python's wave module writes them read back sample for sample
// and come out as mono at the encoder's rate; damaged files are refused with
// their reason, never read past their end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "WavAudio.h"

namespace {

struct Shape {
  int rate, channels, frames;
};

// Files from Python's wave module, one per shape, named 0.wav, 1.wav, ..:
// `frames` frames of a ramp per channel (channel c holds
// (i * 7 + c * 1000) mod 30000 - 15000). One interpreter for all of them.
void PythonWavs(const voro_test::TempDir& dir, const std::vector<Shape>& shapes) {
  std::string shapeArgs;
  for (const Shape& sh : shapes) {
    shapeArgs += " " + std::to_string(sh.rate) + "," + std::to_string(sh.channels) + "," + std::to_string(sh.frames);
  }
  const std::string script =
      "import struct, sys, wave\n"
      "for k, shape in enumerate(sys.argv[2:]):\n"
      "    rate, ch, n = map(int, shape.split(','))\n"
      "    w = wave.open(f'{sys.argv[1]}/{k}.wav', 'wb'); w.setnchannels(ch); w.setsampwidth(2); w.setframerate(rate)\n"
      "    w.writeframes(b''.join(struct.pack('<h', (i * 7 + c * 1000) % 30000 - 15000)"
      " for i in range(n) for c in range(ch)))\n"
      "    w.close()\n";
  ASSERT_TRUE(voro_test::WriteFile(dir.file("make.py"), script));
  ASSERT_EQ(voro_test::RunCommand("python3 " + voro_test::ShellQuote(dir.file("make.py")) + " " +
                                  voro_test::ShellQuote(dir.path()) + shapeArgs)
                .exitCode,
            0);
}

int16_t Ramp(int i, int c) { return static_cast<int16_t>((i * 7 + c * 1000) % 30000 - 15000); }

std::string Le32(uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}
std::string Le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
  return "fmt " + Le32(16) + Le16(format) + Le16(channels) + Le32(rate) + Le32(rate * channels * bits / 8) +
         Le16(static_cast<uint16_t>(channels * bits / 8)) + Le16(bits);
}
std::string Riff(const std::string& chunks) { return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }
std::string Data(const std::string& bytes, uint32_t declared) { return "data" + Le32(declared) + bytes; }

TEST(WavAudio, PythonFilesReadBackSampleForSample) {
  voro_test::TempDir dir;
  const std::vector<Shape> shapes = {{16000, 1, 1600}, {48000, 2, 4801}, {22050, 1, 2205}, {44100, 6, 441}};
  PythonWavs(dir, shapes);
  for (size_t k = 0; k < shapes.size(); ++k) {
    const Shape& c = shapes[k];
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels));
    WavAudio wav;
    std::string why;
    ASSERT_TRUE(ReadWavFile(dir.file(std::to_string(k) + ".wav"), wav, &why)) << why;
    EXPECT_EQ(wav.sampleRate, c.rate);
    EXPECT_EQ(wav.channels, c.channels);
    ASSERT_EQ(wav.samples.size(), static_cast<size_t>(c.frames * c.channels));
    for (int i = 0; i < c.frames; i += 97) {
      for (int ch = 0; ch < c.channels; ++ch) EXPECT_EQ(wav.samples[i * c.channels + ch], Ramp(i, ch));
    }
    // One second of input is one second at 16 kHz, give or take a sample.
    const std::vector<int16_t> mono = MonoAtRate(wav, 16000);
    const double want = static_cast<double>(c.frames) * 16000 / c.rate;
    EXPECT_NEAR(static_cast<double>(mono.size()), want, 1.0);
  }
}

TEST(WavAudio, ChannelsAreMixedAndRatesConverted) {
  // Left and right in opposite phase cancel; the same tone on both stays.
  WavAudio stereo{48000, 2, {}};
  for (int i = 0; i < 4800; ++i) {
    const auto v = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * i / 48000.0));
    stereo.samples.push_back(v);
    stereo.samples.push_back(static_cast<int16_t>(-v));
  }
  for (int16_t s : MonoAtRate(stereo, 16000)) ASSERT_EQ(s, 0);

  // A 440 Hz tone keeps its level through 48 -> 16 kHz and 8 -> 16 kHz.
  for (int rate : {48000, 8000}) {
    WavAudio mono{rate, 1, {}};
    for (int i = 0; i < rate; ++i) mono.samples.push_back(static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * i / rate)));
    const std::vector<int16_t> out = MonoAtRate(mono, 16000);
    ASSERT_EQ(out.size(), 16000u);
    double sum = 0;
    for (int16_t s : out) sum += static_cast<double>(s) * s;
    EXPECT_NEAR(std::sqrt(sum / out.size()), 10000 / std::sqrt(2.0), 10000 * 0.05) << rate;
  }
}

TEST(WavAudio, DamagedFilesAreRefusedWithTheirReason) {
  voro_test::TempDir dir;
  const std::string pcm = Le16(1) + Le16(2) + Le16(3) + Le16(4);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // null: readable
    size_t samples;
  };
  const Case cases[] = {
      {"empty", "", "not a RIFF/WAVE file", 0},
      {"not RIFF", "RIFX" + Le32(4) + "WAVE", "not a RIFF/WAVE file", 0},
      {"no chunks", Riff(""), "no format chunk", 0},
      {"data first", Riff(Data(pcm, 8) + Fmt(1, 1, 16000, 16)), "data before the format chunk", 0},
      {"format chunk cut", Riff("fmt " + Le32(16) + "abc"), "format chunk too short", 0},
      {"float samples", Riff(Fmt(3, 1, 16000, 32) + Data(pcm, 8)), "not PCM", 0},
      {"8-bit samples", Riff(Fmt(1, 1, 16000, 8) + Data(pcm, 8)), "not 16-bit samples", 0},
      {"no channels", Riff(Fmt(1, 0, 16000, 16) + Data(pcm, 8)), "unsupported channel count", 0},
      {"rate zero", Riff(Fmt(1, 1, 0, 16) + Data(pcm, 8)), "unsupported sample rate", 0},
      {"no data", Riff(Fmt(1, 1, 16000, 16)), "no data chunk", 0},
      // A recording stopped early claims more than it holds: what is there is kept.
      {"data longer than the file", Riff(Fmt(1, 1, 16000, 16) + Data(pcm, 0x7fffffff)), nullptr, 4},
      {"odd chunk padded before data", Riff(Fmt(1, 1, 16000, 16) + "LIST" + Le32(3) + "abc" + std::string(1, '\0') + Data(pcm, 8)),
       nullptr, 4},
      {"a half frame at the end dropped", Riff(Fmt(1, 2, 16000, 16) + Data(pcm + Le16(5), 10)), nullptr, 4},
      {"odd byte at the end dropped", Riff(Fmt(1, 1, 16000, 16) + Data(pcm + "x", 9)), nullptr, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("x.wav");
    ASSERT_TRUE(voro_test::WriteFile(path, c.bytes));
    WavAudio wav;
    std::string why;
    const bool ok = ReadWavFile(path, wav, &why);
    if (c.reason == nullptr) {
      ASSERT_TRUE(ok) << why;
      EXPECT_EQ(wav.samples.size(), c.samples);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(why, c.reason);
    }
  }
  WavAudio wav;
  std::string why;
  EXPECT_FALSE(ReadWavFile(dir.file("missing.wav"), wav, &why));
  EXPECT_EQ(why, "cannot open the file");
}

}  // namespace
