// Words per second on one core through the word record's full check chain
// (with the English rejection lists in force) and through the spoken-number
// converter, fed word by word as a recogniser track feeds them. A live
// channel brings a few words a second; the bound is headroom for
// kTargetChannels channels of kWordsPerSecond words each on one core, and
// "vs_bound" is the measured rate over that bound (above 1 meets it).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "WordInfo.h"
#include "WordsToNumbers.h"

namespace {

constexpr double kWordsPerSecond = 5;   // a fast speaker
constexpr double kTargetChannels = 300;  // "hundreds of channels per core"

const std::vector<std::string>& Transcript() {
  static const std::vector<std::string> words = [] {
    const char* text =
        "good evening and welcome, the temperature today reached ninety degrees "
        "while humidity stayed at twenty five percent. call us at five five five "
        "one two three four five six seven or toll free one eight hundred five "
        "five five one two one two. %HESITATION the council voted nineteen to four "
        "on the budget of three thousand five hundred dollars <sb> >>Thank you, "
        "back to the studio where sixty percent of viewers said yes.";
    std::vector<std::string> out;
    std::string w;
    for (const char* p = text;; ++p) {
      if (*p == ' ' || *p == '\0') {
        if (!w.empty()) out.push_back(w);
        w.clear();
        if (*p == '\0') break;
      } else {
        w.push_back(*p);
      }
    }
    return out;
  }();
  return words;
}

void Report(benchmark::State& state, size_t wordsPerPass) {
  const double words = static_cast<double>(state.iterations() * wordsPerPass);
  state.SetItemsProcessed(static_cast<int64_t>(words));
  state.counters["words_per_s"] = benchmark::Counter(words, benchmark::Counter::kIsRate);
  state.counters["channels_per_core"] = benchmark::Counter(words / kWordsPerSecond, benchmark::Counter::kIsRate);
  state.counters["vs_bound"] =
      benchmark::Counter(words / (kWordsPerSecond * kTargetChannels), benchmark::Counter::kIsRate);
}

void BM_WordCheckChain(benchmark::State& state) {
  const auto& words = Transcript();
  const boost::posix_time::ptime t0 = boost::posix_time::microsec_clock::local_time();
  for (auto _ : state) {
    for (size_t i = 0; i < words.size(); ++i) {
      WordInfo w(words[i], t0 + boost::posix_time::milliseconds(i * 300),
                 t0 + boost::posix_time::milliseconds(i * 300 + 250), true);
      benchmark::DoNotOptimize(w.isRejected());
    }
  }
  Report(state, words.size());
}
BENCHMARK(BM_WordCheckChain);

void BM_NumberConversion(benchmark::State& state) {
  const auto& texts = Transcript();
  const boost::posix_time::ptime t0 = boost::posix_time::microsec_clock::local_time();
  std::vector<std::shared_ptr<WordInfo>> words;
  for (size_t i = 0; i < texts.size(); ++i) {
    words.push_back(std::make_shared<WordInfo>(texts[i], t0 + boost::posix_time::milliseconds(i * 300),
                                               t0 + boost::posix_time::milliseconds(i * 300 + 250), true));
  }
  WordsToNumbers converter;
  for (auto _ : state) {
    for (const auto& w : words) {
      converter.transformNumbers(w);
      WordList ready = converter.getParsedWords();
      benchmark::DoNotOptimize(ready.size());
    }
    WordList rest = converter.getLastNumbers();
    benchmark::DoNotOptimize(rest.size());
  }
  Report(state, words.size());
}
BENCHMARK(BM_NumberConversion);

}  // namespace

BENCHMARK_MAIN();
