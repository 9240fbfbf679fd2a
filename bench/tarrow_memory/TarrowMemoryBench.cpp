// The tarrow program's resident memory and processor time while it captions
// looped speech: the end-to-end rig (tests/tarrow/pipeline/SpeechNetwork.h)
// brings up the real ferryman, castellan and the tarrow program with the
// on-premises recogniser at the local recogniser (pocketsphinx); a library
// encoder speaks a news text by flite's slt voice, again and again with a
// second of silence between, at the pace it plays, and takes the captions.
//
// Every sample period the program's VmRSS and its user + system time come
// from /proc; one table row each: minutes in, RSS, processor use over the
// period (per cent of one core), words shown at the encoder so far and the
// times the text was spoken. Captioning should leave memory flat once
// warmed up: the counters give the RSS at the end of the warm-up, at the
// end, the growth between and the highest after the warm-up.
//
// Environment: TARROW_MEMORY_MINUTES (default 30) the run's length;
// TARROW_MEMORY_WARMUP_MINUTES (default 3, at most a third of the run);
// TARROW_MEMORY_SAMPLE_SECONDS (default 60). One run per process.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FixtureBenchmark.h"
#include "SpeechNetwork.h"

namespace {

const char* const kNews =
    "Good evening. Here is the news. The city council met today and agreed a new budget for the schools. "
    "Heavy rain is expected across the north tonight, with strong winds along the coast. "
    "In sport, the home team won their match again. That is the news for now. ";

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const double d = std::strtod(v, &end);
  return end != v && d > 0 ? d : fallback;
}

// VmRSS in kB; -1 when the process is gone.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// User + system time in seconds; -1 when the process is gone.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class TarrowMemory : public speech_test::SpeechNetworkTest {
 public:
  void Measure(benchmark::State& state);
};

void TarrowMemory::Measure(benchmark::State& state) {
  static bool ran = false;
  if (ran) {
    state.SkipWithError("one run per process");
    return;
  }
  ran = true;
  const double minutes = EnvNumber("TARROW_MEMORY_MINUTES", 30);
  const double warmup = std::min(EnvNumber("TARROW_MEMORY_WARMUP_MINUTES", 3), minutes / 3);
  const double sampleSeconds = EnvNumber("TARROW_MEMORY_SAMPLE_SECONDS", 60);

  speech_test::SpeechRun run;
  long rssAtWarmup = -1, rssEnd = -1, rssMaxAfter = -1;
  double cpuTotal = 0, cpuAfterWarmup = 0;
  size_t shown = 0;
  for (auto _ : state) {
    StartSpeaking(kNews, &run, std::chrono::seconds(300), true);
    if (HasFatalFailure()) break;
    const pid_t pid = _tarrow.pid();
    std::printf("%8s %10s %8s %10s %8s\n", "minutes", "rss_mb", "cpu_pct", "words", "spoken");
    const auto start = speech_test::Clock::now();
    double lastCpu = CpuSeconds(pid), cpuStart = lastCpu, cpuWarm = -1;
    auto lastAt = start;
    for (int k = 1;; ++k) {
      const auto due = start + std::chrono::milliseconds(static_cast<long long>(k * sampleSeconds * 1000));
      std::this_thread::sleep_until(due);
      const auto now = speech_test::Clock::now();
      const long rss = RssKb(pid);
      const double cpu = CpuSeconds(pid);
      if (rss < 0 || cpu < 0 || !_tarrow.Running()) {
        ADD_FAILURE() << "the tarrow program went" << Diagnostics();
        break;
      }
      const double in = std::chrono::duration<double>(now - start).count() / 60;
      const double period = std::chrono::duration<double>(now - lastAt).count();
      shown = _encoder->listener.captions.Texts().size();
      std::printf("%8.1f %10.2f %8.1f %10zu %8llu\n", in, static_cast<double>(rss) / 1024,
                  100 * (cpu - lastCpu) / period, shown, static_cast<unsigned long long>(_audio->timesSpoken()));
      std::fflush(stdout);
      if (in >= warmup - 1e-9) {
        if (rssAtWarmup < 0) {
          rssAtWarmup = rss;
          cpuWarm = cpu;
        }
        rssMaxAfter = std::max(rssMaxAfter, rss);
      }
      rssEnd = rss;
      cpuTotal = cpu - cpuStart;
      if (cpuWarm >= 0) cpuAfterWarmup = 100 * (cpu - cpuWarm) / std::max(1.0, (in - warmup) * 60);
      lastCpu = cpu;
      lastAt = now;
      if (in >= minutes - 1e-9) break;
    }
  }
  if (HasFatalFailure() || rssAtWarmup < 0) {
    state.SkipWithError("the run did not come through (see the test output)");
    return;
  }
  auto& c = state.counters;
  c["minutes"] = minutes;
  c["rss_warm_mb"] = static_cast<double>(rssAtWarmup) / 1024;
  c["rss_end_mb"] = static_cast<double>(rssEnd) / 1024;
  c["rss_growth_mb"] = static_cast<double>(rssEnd - rssAtWarmup) / 1024;
  c["rss_max_after_warm_mb"] = static_cast<double>(rssMaxAfter) / 1024;
  c["cpu_s"] = cpuTotal;
  c["cpu_pct_after_warm"] = cpuAfterWarmup;
  c["words_shown"] = static_cast<double>(shown);
  std::printf("RSS after %.1f min warm-up %.2f MB, at the end %.2f MB (growth %+.2f MB, highest %.2f MB): %s\n",
              warmup, static_cast<double>(rssAtWarmup) / 1024, static_cast<double>(rssEnd) / 1024,
              static_cast<double>(rssEnd - rssAtWarmup) / 1024, static_cast<double>(rssMaxAfter) / 1024,
              rssMaxAfter - rssAtWarmup <= 1024 ? "flat within 1 MB" : "NOT flat within 1 MB");
  EXPECT_GT(shown, 0u) << Diagnostics();
  EXPECT_EQ(StopTarrow(), 0);
}

void BM_TarrowMemoryOverLoopedSpeech(benchmark::State& state) { MeasureFixture<TarrowMemory>(state); }
BENCHMARK(BM_TarrowMemoryOverLoopedSpeech)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The network is a test fixture; the benchmark runs inside its one test.
TEST_F(TarrowMemory, Benchmarks) {
  RunBenchmarksIn<TarrowMemory>(this);
}

}  // namespace

int main(int argc, char** argv) { return FixtureBenchmarkMain(argc, argv); }
