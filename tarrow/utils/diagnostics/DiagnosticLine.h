#pragma once
// One kind of diagnostic line that the engine's input can trigger for every
// recogniser message or word (statistics, traces of the word stages). It
// goes to the library log, never to standard output, and each kind has a
// budget of lines per window of its own, after which one line says how
// many were held back: a flood of results cannot flood the log, and one
// chatty kind cannot hide another. Any thread.
//
//   static DiagnosticLine trailing;
//   trailing.print("trailing confidence: %f\tconfidence: %f\n", a, b);

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "LogLimiter.h"

class DiagnosticLine {
 public:
  static constexpr size_t kLinesPerWindow = 10;
  static constexpr std::chrono::seconds kWindow{10};

  DiagnosticLine();

  // printf into the library log when the budget allows; the text ends with
  // its own line feed.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  [[nodiscard]] size_t suppressed();

  // Every line's budget starts afresh (tests that read the lines back).
  static void restartAllWindows();

 private:
  VoroAPI::LogLimiter& limiter();

  std::mutex _mutex;
  unsigned _epoch = 0;
  std::unique_ptr<VoroAPI::LogLimiter> _limiter;
};
