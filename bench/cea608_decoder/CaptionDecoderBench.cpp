// Decode throughput over a long mixed stream of CEA-608 caption pairs, fed
// one SCC line at a time the way caption feedback arrives: pop-on captions
// with mid-row codes and special and extended characters, roll-up lines,
// paint-on text, escapes and pad pairs. Items are byte pairs; maxrss_kb
// shows that memory stays flat however long the stream runs.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "CaptionDecoder.h"

namespace {

std::string Ctrl(unsigned char a, unsigned char b) { return std::string{char(a), char(b), char(a), char(b)}; }

std::string Text(std::string s) {
  if (s.size() % 2 != 0) {
    s.push_back(static_cast<char>(0x80));
  }
  return s;
}

// One "line" of an SCC file per element.
std::vector<std::string> MixedStream() {
  std::vector<std::string> lines;
  const std::string words[] = {"THE QUICK BROWN", "FOX JUMPS OVER", "THE LAZY DOG AND", "KEEPS ON RUNNING"};
  for (int round = 0; round < 200; ++round) {
    // Pop-on caption of two rows.
    lines.push_back(Ctrl(0x14, 0x2E) + Ctrl(0x14, 0x20) + Ctrl(0x14, 0x52) + Text(words[round % 4]));
    lines.push_back(Ctrl(0x11, 0x2E) + Text(" italic") + Ctrl(0x11, 0x37) + Text("e") + Ctrl(0x12, 0x21));
    lines.push_back(Ctrl(0x14, 0x72) + Text(words[(round + 1) % 4]) + Ctrl(0x14, 0x2C) + Ctrl(0x14, 0x2F));
    // Roll-up, three rows, a few lines.
    lines.push_back(Ctrl(0x14, 0x26) + Ctrl(0x14, 0x2D) + Ctrl(0x14, 0x70) + Text(words[round % 4]));
    for (int line = 0; line < 3; ++line) {
      lines.push_back(Ctrl(0x14, 0x2D) + Text(words[(round + line) % 4]) + Text(" \x7F\x11\x75\x31"));
    }
    lines.push_back(std::string(16, static_cast<char>(0x80)));  // pad pairs between captions
    // Paint-on.
    lines.push_back(Ctrl(0x14, 0x29) + Ctrl(0x13, 0x50) + Text("PAINTED TEXT") + Ctrl(0x17, 0x22));
    lines.push_back(Text(words[(round + 2) % 4]) + Ctrl(0x14, 0x2C));
  }
  return lines;
}

long MaxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The mixed stream, decoded whole each iteration; with kErrors the decode
// errors are collected (and freed) as well.
template <bool kErrors>
void DecodeMixedStream(benchmark::State& state) {
  const std::vector<std::string> lines = MixedStream();
  size_t pairsPerPass = 0;
  for (const std::string& line : lines) {
    pairsPerPass += line.size() / 2;
  }
  CaptionDecoder decoder(1);
  std::string text;
  std::wstring wide;
  std::vector<CEA608DecodeError*> errors;
  std::vector<CEA608DecodeError*>* const sink = kErrors ? &errors : nullptr;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      decoder.outtask608(line.data(), text, static_cast<int>(line.size()), sink, &wide, false);
      if constexpr (kErrors) {
        for (CEA608DecodeError* error : errors) {
          delete error;
        }
        errors.clear();
      } else {
        benchmark::DoNotOptimize(text.data());
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairsPerPass));
  state.counters["maxrss_kb"] = static_cast<double>(MaxRssKb());
}

void BM_DecodeMixedStream(benchmark::State& state) { DecodeMixedStream<false>(state); }
BENCHMARK(BM_DecodeMixedStream)->Unit(benchmark::kMillisecond);

void BM_DecodeMixedStreamWithErrors(benchmark::State& state) { DecodeMixedStream<true>(state); }
BENCHMARK(BM_DecodeMixedStreamWithErrors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
