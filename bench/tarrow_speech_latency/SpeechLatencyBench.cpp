// Audio-to-caption latency through the whole network: a library encoder
// sends a news text spoken by flite's slt voice, at the pace it plays,
// through the real ferryman to the tarrow program (the real castellan on a
// throwaway PostgreSQL), which captions it with the on-premises recogniser
// at the local recogniser (pocketsphinx); the roll-up rows come back to the
// encoder. The end-to-end test's rig (tests/tarrow/pipeline/SpeechNetwork.h)
// runs it; one run per process.
//
// For each spoken word that the captions and the recogniser's finals both
// match (edit alignment against the text):
//   total       the caption piece completing the word at the encoder, minus
//               the word's end in the audio as it went out (flite's own
//               segment times);
//   recogniser  its peer, measured in the same run: the recogniser's final
//               leaving it, minus the arrival there of the audio that holds
//               the word's end (its timings file);
//   limiter     from the final leaving the recogniser to the moment the
//               caption track's read-speed limiter let the word out, as the
//               program stamps it (TARROW_TEST_RELEASES): the word road to
//               the limiter and its wait;
//   engine      total - recogniser - limiter: what the network and the
//               engine add beyond the recogniser and up to the limiter
//               (single channel: no hold-back buffer; no numbers in the
//               text: no number timer). Split into the audio path (the word's
//               end leaving the encoder to its arrival at the recogniser)
//               and the result path (the limiter's release to the caption
//               at the encoder: formatter, relay, encoder).
// Counters in milliseconds (median p50, p99 by nearest rank), the word error
// rate of the captions, the matched words, and the ratios of total and
// engine to the recogniser's own latency (medians), since the machine is
// shared and noisy.
//
// Environment: SPEECH_REPEATS (default 2) times the text is spoken;
// SPEECH_DETAIL set prints each matched word's figures.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "FixtureBenchmark.h"
#include "SpeechNetwork.h"

namespace {

using speech_test::Align;
using speech_test::Alignment;
using speech_test::Clock;
using speech_test::Quantile;

const char* const kNews =
    "Good evening. Here is the news. The city council met today and agreed a new budget for the schools. "
    "Heavy rain is expected across the north tonight, with strong winds along the coast. "
    "In sport, the home team won their match again. That is the news for now. ";

double Millis(double seconds) { return seconds * 1000.0; }

class SpeechLatency : public speech_test::SpeechNetworkTest {
 public:
  void Measure(benchmark::State& state);
};

void SpeechLatency::Measure(benchmark::State& state) {
  static bool ran = false;
  if (ran) {
    state.SkipWithError("one run per process");
    return;
  }
  ran = true;
  const char* repeats = std::getenv("SPEECH_REPEATS");
  const int n = repeats != nullptr ? std::max(1, std::atoi(repeats)) : 2;
  std::string text;
  for (int i = 0; i < n; ++i) text += kNews;

  speech_test::SpeechRun run;
  for (auto _ : state) {
    RunSpeech(text, &run, std::chrono::seconds(600));
  }
  if (HasFatalFailure()) {
    state.SkipWithError("the speech did not come through (see the test output)");
    return;
  }
  const auto& finals = run.recogniser.finals;
  std::vector<std::string> finalWords;
  std::vector<size_t> finalOf;  // normalised word -> its final
  for (size_t k = 0; k < finals.size(); ++k) {
    for (auto& w : speech_test::NormalWords(finals[k].word)) {
      finalWords.push_back(w);
      finalOf.push_back(k);
    }
  }
  // The limiter's own stamps, each released word matched to the final word
  // it came from.
  std::vector<std::string> releasedWords;
  std::vector<double> releasedAt;
  for (const auto& r : run.releases) {
    for (auto& w : speech_test::NormalWords(r.word)) {
      releasedWords.push_back(w);
      releasedAt.push_back(r.at);
    }
  }
  std::map<size_t, double> releaseOf;  // final word -> its release
  for (const auto& [j, k] : Align(finalWords, releasedWords).matched) releaseOf[j] = releasedAt[k];

  const auto spoken = run.speech.Words();
  std::map<size_t, size_t> captionOf, recognisedOf;
  for (const auto& [i, j] : run.captionsVsSpeech.matched) captionOf[i] = j;
  for (const auto& [i, j] : Align(spoken, finalWords).matched) recognisedOf[i] = j;

  const double speechStart = speech_test::MonoSeconds(run.speechStart);
  const bool detail = std::getenv("SPEECH_DETAIL") != nullptr;
  std::vector<double> total, recogniser, limiter, engine, audioPath, resultPath;
  for (const auto& [i, j] : captionOf) {
    const auto r = recognisedOf.find(i);
    if (r == recognisedOf.end()) continue;
    const auto release = releaseOf.find(r->second);
    if (release == releaseOf.end()) continue;
    const auto& f = finals[finalOf[r->second]];
    const double wordEnd = speechStart + run.speech.words[i].end;
    const double t = speech_test::MonoSeconds(run.captions[j].at) - wordEnd;
    const double rec = f.sentAt - f.audioAt;
    const double wait = release->second - f.sentAt;
    if (detail) {
      std::printf("%-12s end %7.2f s  total %6.0f  recogniser %6.0f  limiter %5.0f  audio path %5.0f  result path %5.0f ms\n",
                  spoken[i].c_str(), run.speech.words[i].end, Millis(t), Millis(rec), Millis(wait),
                  Millis(f.audioAt - wordEnd), Millis(speech_test::MonoSeconds(run.captions[j].at) - f.sentAt - wait));
    }
    total.push_back(t);
    recogniser.push_back(rec);
    limiter.push_back(wait);
    engine.push_back(t - rec - wait);
    audioPath.push_back(f.audioAt - wordEnd);
    resultPath.push_back(speech_test::MonoSeconds(run.captions[j].at) - f.sentAt - wait);
  }
  if (total.empty()) {
    state.SkipWithError("no word matched in both the captions and the recogniser's finals");
    return;
  }
  auto& c = state.counters;
  c["words"] = static_cast<double>(total.size());
  c["released_words"] = static_cast<double>(releasedWords.size());
  c["wer_pct"] = 100.0 * run.captionsVsSpeech.errorRate();
  c["total_p50_ms"] = Millis(Quantile(total, 0.5));
  c["total_p99_ms"] = Millis(Quantile(total, 0.99));
  c["recogniser_p50_ms"] = Millis(Quantile(recogniser, 0.5));
  c["recogniser_p99_ms"] = Millis(Quantile(recogniser, 0.99));
  c["limiter_p50_ms"] = Millis(Quantile(limiter, 0.5));
  c["limiter_p99_ms"] = Millis(Quantile(limiter, 0.99));
  c["engine_p50_ms"] = Millis(Quantile(engine, 0.5));
  c["engine_p99_ms"] = Millis(Quantile(engine, 0.99));
  c["audio_path_p50_ms"] = Millis(Quantile(audioPath, 0.5));
  c["audio_path_p99_ms"] = Millis(Quantile(audioPath, 0.99));
  c["result_path_p50_ms"] = Millis(Quantile(resultPath, 0.5));
  c["result_path_p99_ms"] = Millis(Quantile(resultPath, 0.99));
  c["total_vs_recogniser"] = Quantile(total, 0.5) / Quantile(recogniser, 0.5);
  c["engine_vs_recogniser"] = Quantile(engine, 0.5) / Quantile(recogniser, 0.5);
  std::printf("%s\n", speech_test::Summary(run).c_str());
  EXPECT_EQ(StopTarrow(), 0);
}

void BM_AudioToCaptionLatency(benchmark::State& state) { MeasureFixture<SpeechLatency>(state); }
BENCHMARK(BM_AudioToCaptionLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The network is a test fixture; the benchmarks run inside its one test.
TEST_F(SpeechLatency, Benchmarks) {
  RunBenchmarksIn<SpeechLatency>(this);
}

}  // namespace

int main(int argc, char** argv) { return FixtureBenchmarkMain(argc, argv); }
