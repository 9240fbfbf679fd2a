/*
 * Formats a line and writes it to the library log if this object's limiter still has budget. The
 * limiter is built on first use and replaced after restartAllWindows.
 */
#include "DiagnosticLine.h"

#include <atomic>
#include <cstdarg>

#include "LogPrint.h"
#include "NetUtils.h"

namespace {

std::atomic<unsigned> gEpoch{1};

}  // namespace

DiagnosticLine::DiagnosticLine() = default;

void DiagnosticLine::restartAllWindows() { ++gEpoch; }

VoroAPI::LogLimiter& DiagnosticLine::limiter() {
  const unsigned epoch = gEpoch.load();
  // Callers hold _mutex. A restart only bumps gEpoch; each object notices the mismatch here on its
  // next call.
  if (!_limiter || _epoch != epoch) {
    _limiter = std::make_unique<VoroAPI::LogLimiter>(
        VoroAPI::LogLimiter::HeldBackLine{"DEBUG: ", " more diagnostic lines of this kind held back\n"},
        kLinesPerWindow, kWindow);
    _epoch = epoch;
  }
  return *_limiter;
}

void DiagnosticLine::print(const char* format, ...) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Tested before formatting, so a held-back line costs no string.
  if (!limiter().AllowAt(VoroAPI::LogLimiter::Clock::now())) return;
  va_list args;
  va_start(args, format);
  const std::string text = DavAde::vstring_format(format, args);
  va_end(args);
  VoroAPI::log->printToLog_str(text);
}

size_t DiagnosticLine::suppressed() {
  std::lock_guard<std::mutex> lock(_mutex);
  return limiter().suppressed();
}
