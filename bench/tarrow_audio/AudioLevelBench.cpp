// The audio sink's cost on the playout thread, six channels as the engine
// runs them: LoadPacket per 20 ms frame (p50/p99), and resident memory after a
// simulated day of audio. The bound is 1% of one core for six channels, that
// is 10 ms of CPU per second for 300 frames: 33.3 us per frame. Each run
// reports its figures beside that bound and the ratio to it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BlueMixPlayer.h"
#include "TrackLevel.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

constexpr int kChannels = 6;
constexpr int kFramesPerSecond = 50;
constexpr double kBudgetNsPerFrame = 0.01 * 1e9 / (kChannels * kFramesPerSecond);

class NullAsr : public AsrProvider {
 public:
  bool isReady() override { return true; }
  void sendAudio(const void* data, size_t len) override { benchmark::DoNotOptimize(data), (void)len; }
};

// Speech-like audio: a tone under a varying envelope, with quiet gaps.
std::vector<std::string> MakeFrames() {
  std::vector<std::string> frames;
  for (int f = 0; f < 500; ++f) {
    std::string frame(640, '\0');
    const double envelope = (f % 50 < 35) ? 4000.0 * (1 + std::sin(f * 0.3)) : 30.0;
    for (int i = 0; i < 320; ++i) {
      const auto s = static_cast<int16_t>(envelope * std::sin((f * 320 + i) * 0.17));
      frame[2 * i] = static_cast<char>(static_cast<uint16_t>(s) & 0xFF);
      frame[2 * i + 1] = static_cast<char>(static_cast<uint16_t>(s) >> 8);
    }
    frames.push_back(frame);
  }
  return frames;
}

struct Channel {
  explicit Channel(int64_t* micros)
      : player([micros] { return ptime(boost::gregorian::date(2026, 12, 15)) + boost::posix_time::microseconds(*micros); }),
        track(&player) {
    player.pAsrProvider = &asr;
    player.Initialize();
  }
  NullAsr asr;
  BlueMixPlayer player;
  TrackLevel track;
};

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

void BM_LoadPacketSixChannels(benchmark::State& state) {
  int64_t micros = 0;
  std::vector<std::unique_ptr<Channel>> channels;
  for (int c = 0; c < kChannels; ++c) channels.push_back(std::make_unique<Channel>(&micros));
  const std::vector<std::string> frames = MakeFrames();
  std::vector<double> ns;
  ns.reserve(1 << 20);
  size_t f = 0;
  for (auto _ : state) {
    const std::string& frame = frames[f++ % frames.size()];
    for (auto& ch : channels) {
      const auto t0 = std::chrono::steady_clock::now();
      ch->player.LoadPacket(frame.data(), static_cast<int>(frame.size()));
      const auto t1 = std::chrono::steady_clock::now();
      if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    micros += 20000;
  }
  std::sort(ns.begin(), ns.end());
  double sum = 0;
  for (double v : ns) sum += v;
  const double p50 = ns[ns.size() / 2], p99 = ns[ns.size() * 99 / 100], mean = sum / static_cast<double>(ns.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChannels);
  state.counters["p50_ns"] = p50;
  state.counters["p99_ns"] = p99;
  state.counters["budget_ns"] = kBudgetNsPerFrame;
  state.counters["p99_over_budget"] = p99 / kBudgetNsPerFrame;
  // Share of one core that six channels at 50 frames/s would take.
  state.counters["six_ch_core_pct"] = mean * kChannels * kFramesPerSecond / 1e9 * 100.0;
}
BENCHMARK(BM_LoadPacketSixChannels);

// A day of audio on six channels (25.9 million frames), with the pipeline's
// word questions every second; resident memory after the first simulated
// hour and after the day should be the same.
void BM_SimulatedDaySixChannels(benchmark::State& state) {
  for (auto _ : state) {
    int64_t micros = 0;
    std::vector<std::unique_ptr<Channel>> channels;
    for (int c = 0; c < kChannels; ++c) channels.push_back(std::make_unique<Channel>(&micros));
    const std::vector<std::string> frames = MakeFrames();
    constexpr int64_t kFramesPerHour = int64_t{3600} * kFramesPerSecond;
    long afterHourKb = 0;
    double spoken = 0;
    for (int64_t f = 0; f < 24 * kFramesPerHour; ++f) {
      const std::string& frame = frames[static_cast<size_t>(f) % frames.size()];
      for (auto& ch : channels) ch->player.LoadPacket(frame.data(), static_cast<int>(frame.size()));
      micros += 20000;
      if (f % kFramesPerSecond == 0) {
        const ptime now = channels[0]->player.now();
        for (auto& ch : channels) spoken += ch->track.isActiveBetween(now - milliseconds(900), now - milliseconds(600));
      }
      if (f == kFramesPerHour) afterHourKb = ResidentKb();
    }
    const long afterDayKb = ResidentKb();
    benchmark::DoNotOptimize(spoken);
    state.counters["rss_after_1h_kb"] = static_cast<double>(afterHourKb);
    state.counters["rss_after_24h_kb"] = static_cast<double>(afterDayKb);
    state.counters["rss_day_over_hour"] = static_cast<double>(afterDayKb) / static_cast<double>(afterHourKb);
    state.counters["history_bins"] = static_cast<double>(channels[0]->player.GetLevelHistory().size());
  }
}
BENCHMARK(BM_SimulatedDaySixChannels)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
BENCHMARK_MAIN();
