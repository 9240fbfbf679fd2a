// CPU of one audio program's playout (receive, jitter buffer, Opus decode,
// hand-over to the player) per 20 ms tick, as a share of one core for one
// and for six programs (target: six under 3%); and the encode cost per
// frame beside opusenc's rate on the same audio (the ratio column).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "PlayoutTestSupport.h"
#include "RTPConnection.h"
#include "RtpSocketTestSupport.h"
#include "VoroOpusCodecV1.h"

namespace {

using namespace media_test;

constexpr int kToneSeconds = 20;
double gOpusencFramesPerSecond = 0;

std::string TonePcm(int frames) {
  std::string pcm(static_cast<size_t>(frames) * 640, '\0');
  for (int i = 0; i < frames * 320; ++i) {
    const auto v = static_cast<short>(8000 * std::sin(2 * 3.14159265 * 440 * i / 16000.0));
    pcm[2 * static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    pcm[2 * static_cast<size_t>(i) + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return pcm;
}

// Frames per second opusenc encodes of a 16 kHz tone in 20 ms frames.
double OpusencRate() {
  const std::string dir = "/tmp/voro_bench_opusenc_" + std::to_string(getpid());
  const std::string make = "mkdir -p " + dir + " && sox -n -r 16000 -c 1 -b 16 " + dir + "/t.wav synth " +
                           std::to_string(kToneSeconds) + " sine 440 vol 0.25";
  if (std::system(make.c_str()) != 0) return 0;
  const auto start = std::chrono::steady_clock::now();
  const std::string encode = "opusenc --quiet --framesize 20 --bitrate 512 " + dir + "/t.wav " + dir + "/t.opus";
  const int rc = std::system(encode.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)std::system(("rm -rf " + dir).c_str());
  return rc == 0 ? kToneSeconds * 50 / seconds : 0;
}

// Each iteration: one packet arrives, one tick plays it (16 kHz mono, the
// engine's format, or 48 kHz stereo through the up-sampler).
void BM_PlayoutTick(benchmark::State& state) {
  RecordingPlayer player;
  VoroAPI::RTPConnection conn;
  VoroAPI::VoroCodecV1 format(true);
  if (state.range(0) == 16) {
    (void)format.SetOutputFormat(16000, 1, 16);
    conn.SetAudioCodec(&format);
  }
  auto fake = std::make_unique<FakeTimer>();
  FakeTimer* timer = fake.get();
  conn.SetAudioTimer(std::move(fake));
  conn.SetAudioPlayer(&player);
  conn.SetDESKey(TestDesSchedule());
  (void)conn.StartAudioPlayout();
  timer->Tick();
  VoroRtpSocket tx;
  (void)OpenOnLoopback(tx);
  tx.setDesKey(TestDesSchedule());
  (void)tx.addDestination(boost::asio::ip::address_v4::loopback(), LocalPort(conn.GetRTPFileDescriptor()));
  VoroAPI::VoroOpusCodecV1 coder;
  const std::string pcm = TonePcm(50);
  std::vector<std::string> packets;
  for (int f = 0; f < 50; ++f) {
    char out[204];
    int len = 0;
    (void)coder.EncodePacket(pcm.data() + 640 * f, 640, out, &len);
    packets.emplace_back(out, static_cast<size_t>(len));
  }
  size_t n = 0;
  for (int i = 0; i < 20; ++i) {  // through startup
    (void)tx.sendPacket(packets[n % 50].data(), packets[n % 50].size());
    ++n;
    timer->Tick();
  }
  const uint32_t playedBefore = conn.GetPacketPlayCount();
  for (auto _ : state) {
    (void)tx.sendPacket(packets[n % 50].data(), packets[n % 50].size());
    ++n;
    timer->Tick();
  }
  if (conn.GetPacketPlayCount() - playedBefore + 5 < state.iterations()) state.SkipWithError("ticks played nothing");
  conn.StopAudioPlayout();
  const double it = static_cast<double>(state.iterations());
  // 50 ticks a second: elapsed / iterations x 50 is the share of a core.
  state.counters["core_pct_1_program"] =
      benchmark::Counter(it / 5000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["core_pct_6_programs"] =
      benchmark::Counter(it / 30000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlayoutTick)->Arg(16)->Arg(48)->ArgName("khz")->UseRealTime();

void BM_EncodeFrame(benchmark::State& state) {
  VoroAPI::VoroOpusCodecV1 coder;
  const std::string pcm = TonePcm(kToneSeconds * 50);
  size_t f = 0;
  char out[204];
  for (auto _ : state) {
    int len = 0;
    if (!coder.EncodePacket(pcm.data() + 640 * (f++ % (kToneSeconds * 50)), 640, out, &len)) {
      state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  const double it = static_cast<double>(state.iterations());
  state.counters["core_pct_1_program"] =
      benchmark::Counter(it / 5000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (gOpusencFramesPerSecond > 0) {
    state.counters["opusenc_frames_per_s"] = gOpusencFramesPerSecond;
    state.counters["ratio"] = benchmark::Counter(it / gOpusencFramesPerSecond, benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_EncodeFrame);

}  // namespace

int main(int argc, char** argv) {
  gOpusencFramesPerSecond = OpusencRate();
  std::printf("opusenc, %d s of 16 kHz tone in 20 ms frames: %.0f frames per second\n", kToneSeconds,
              gOpusencFramesPerSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
