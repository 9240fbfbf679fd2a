#include "RtpLogLimiter.h"

#include <cstdarg>
#include <cstdio>

void RtpLogLimiter::Print(const char* format, ...) {
  const Clock::time_point now = Clock::now();
  if (_nLinesInWindow == 0 || now - _ptWindowStart >= _tdWindow) {
    if (_nSuppressedInWindow > 0) {
      std::printf("RTP: %zu similar lines suppressed\n", _nSuppressedInWindow);
    }
    _ptWindowStart = now;
    _nLinesInWindow = 0;
    _nSuppressedInWindow = 0;
  }
  if (_nLinesInWindow >= _nLinesPerWindow) {
    ++_nSuppressedInWindow;
    ++_nSuppressedTotal;
    return;
  }
  ++_nLinesInWindow;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}
