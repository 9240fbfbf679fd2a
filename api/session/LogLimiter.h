// Log lines that outside input (a peer's packets, a service's messages) can
// trigger once each go through one of these, so that a flood cannot flood
// the log: at most a budget of lines per window, then one line saying how
// many were held back. Any thread: the budget is kept under a lock of its
// own.
//
//   LogLimiter limit({"RTP: ", " similar lines suppressed\n"});
//   limit.printToLog("RTP rx: packet from %s dropped\n", text);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "VoroExport.h"

namespace VoroAPI {

class VORO_API LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes one finished text (its own line feed included).
  using Sink = std::function<void(const std::string&)>;

  // The line written for the count of held-back lines: before, the count,
  // after (which ends with the line feed).
  struct HeldBackLine {
    const char* before;
    const char* after;
  };

  // The library's log sink, as installed when a line is written.
  static void LibraryLog(const std::string& text);

  explicit LogLimiter(HeldBackLine heldBack, size_t nLinesPerWindow = 20,
                      Clock::duration window = std::chrono::seconds(10), Sink sink = LibraryLog);

  // printf into the sink when the budget allows; the text ends with its own
  // line feed.
  void printToLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // True when a line may be written at now; otherwise it is counted. The
  // count of the window before goes to the sink when a new one begins.
  [[nodiscard]] bool AllowAt(Clock::time_point now);

  [[nodiscard]] size_t suppressed() const;

 private:
  mutable std::mutex _mutex;
  HeldBackLine _heldBack;
  size_t _nLinesPerWindow;
  Clock::duration _tdWindow;
  Sink _sink;
  bool _bStarted = false;
  Clock::time_point _ptWindowStart{};
  size_t _nLinesInWindow = 0;
  size_t _nSuppressedInWindow = 0;
  size_t _nSuppressedTotal = 0;
};

}  // namespace VoroAPI
