// What a producer pays per log line (formatting and one queue push), with the
// writer thread appending to a file meanwhile; and the bytea text codecs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Bytea.h"
#include "ServerLog.h"

namespace {

class LogFixture : public benchmark::Fixture {
 public:
  // Every benchmark thread runs SetUp and TearDown; only the first one owns the log.
  void SetUp(const benchmark::State& state) override {
    if (state.thread_index() != 0) return;
    char templ[] = "/tmp/bench-log-XXXXXX";
    _dir = mkdtemp(templ);
    std::filesystem::create_directories(_dir + "/sys");
    FILE* name = std::fopen((_dir + "/sys/currentlyusedlogfile.name").c_str(), "w");
    std::fputs("bench.log\n", name);
    std::fclose(name);
    std::fflush(stdout);
    if (!setupLogging(false, _dir + "/")) std::abort();
  }
  void TearDown(const benchmark::State& state) override {
    if (state.thread_index() != 0) return;
    closeLog();
    std::filesystem::remove_all(_dir);
  }

 private:
  std::string _dir;
};

BENCHMARK_DEFINE_F(LogFixture, WriteToLog)(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    writeToLog(true, "client %d sent %s on relay %d\n", ++i, "a caption command", 7);
    if ((i & 0xffff) == 0) flushLog();  // keep the queue from growing without bound
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_REGISTER_F(LogFixture, WriteToLog)->Threads(1)->Threads(4);

void ByteaRoundTrip(benchmark::State& state) {
  std::vector<unsigned char> key(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 37);
  std::string text;
  std::vector<unsigned char> back(key.size());
  for (auto _ : state) {
    ArrayToBytea(text, key.data(), static_cast<int>(key.size()));
    int count = 0;
    ByteaToArray(text, gsl::span<unsigned char>(back.data(), back.size()), count);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ByteaRoundTrip)->Arg(8)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
