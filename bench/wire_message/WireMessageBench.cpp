// Pack+frame and dequeue+parse of a message with two 40-byte text fields,
// the shape of most chat and caption traffic.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "TwoFieldMessage.h"

namespace {

const std::string kName(40, 'n');
const std::string kText = std::string(38, 't') + "~\\";

void BM_PackAndFrame(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    voro_test::TwoFieldMessage m(kName, kText);
    m.GetSendBuffer(true, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackAndFrame);

void BM_DequeueAndParse(benchmark::State& state) {
  // 64 frames back to back, taken apart the way a receive buffer is.
  std::string stream;
  for (int i = 0; i < 64; ++i) voro_test::TwoFieldMessage(kName, kText).GetSendBuffer(true, stream);
  char msg[509];
  size_t pos = 0;
  for (auto _ : state) {
    if (pos >= stream.size()) pos = 0;
    const int n = static_cast<unsigned char>(stream[pos]);
    const int len = 2 * n - 1;
    std::memcpy(msg, stream.data() + pos + 1, static_cast<size_t>(len));
    pos += static_cast<size_t>(len) + 1;
    voro_test::TwoFieldMessage m(msg, len);
    benchmark::DoNotOptimize(m.GetB().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DequeueAndParse);

}  // namespace

BENCHMARK_MAIN();
