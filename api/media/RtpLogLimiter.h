#pragma once
// Standard-output lines that a peer can trigger once per packet go through
// one of these, so that a flood of bad datagrams cannot flood the output: at
// most a budget of lines per window, then one line saying how many were held
// back. Used by one thread at a time, like the socket that owns it.

#include <chrono>
#include <cstddef>

class RtpLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RtpLogLimiter(size_t nLinesPerWindow = 20, Clock::duration window = std::chrono::seconds(10))
      : _nLinesPerWindow(nLinesPerWindow), _tdWindow(window) {}

  // printf onto standard output when the budget allows; the text ends with
  // its own line feed.
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  size_t Suppressed() const { return _nSuppressedTotal; }

 private:
  size_t _nLinesPerWindow;
  Clock::duration _tdWindow;
  Clock::time_point _ptWindowStart{};
  size_t _nLinesInWindow = 0;
  size_t _nSuppressedInWindow = 0;
  size_t _nSuppressedTotal = 0;
};
