#include "LogLimit.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "ServerClock.h"
#include "ServerLog.h"

namespace {

// Every limit alive, for the once-a-second report. Limits are few and
// static, so the list stays small.
struct Registry {
  std::mutex mutex;
  std::vector<LogLimit*> limits;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: limits may outlive main's statics
  return *registry;
}

int64_t NowSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(serverNow().time_since_epoch()).count();
}

}  // namespace

LogLimit::LogLimit(const char* what, unsigned linesPerWindow, unsigned secondsPerWindow, unsigned maxSecondsPerWindow)
    : _sWhat(what),
      _nPerWindow(linesPerWindow),
      _nWindowSecs(std::max(secondsPerWindow, 1u)),
      _nMaxWindowSecs(std::max(maxSecondsPerWindow, _nWindowSecs)),
      _nWindowLength(_nWindowSecs) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.limits.push_back(this);
}

LogLimit::~LogLimit() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.limits.erase(std::remove(r.limits.begin(), r.limits.end(), this), r.limits.end());
}

bool LogLimit::Allow() { return AllowAt(NowSecond()); }

bool LogLimit::InWindowLocked(int64_t second) const {
  return _bStarted && second >= _nWindowStart && second - _nWindowStart < _nWindowLength;
}

void LogLimit::EnterWindowLocked(int64_t second) {
  // A clock that moved back starts a new window as well.
  if (InWindowLocked(second)) return;
  ReportLocked(second);
  const bool bStretch = _nMaxWindowSecs > _nWindowSecs;
  unsigned length = _nWindowSecs;
  if (bStretch && _bStarted && _nSuppressedInWindow > 0 && second >= _nWindowStart &&
      second - _nWindowStart < 2 * static_cast<int64_t>(_nWindowLength)) {
    length = std::min(2 * _nWindowLength, _nMaxWindowSecs);
  }
  if (bStretch) {
    _nWindowStart = second;
  } else {
    // Floor division: windows stay whole for times before 1970 too.
    const int64_t secs = _nWindowSecs;
    _nWindowStart = (second / secs - (second % secs < 0 ? 1 : 0)) * secs;
  }
  _nWindowLength = length;
  _bStarted = true;
  _nInWindow = 0;
  _nSuppressedInWindow = 0;
}

bool LogLimit::AllowAt(int64_t second) {
  std::lock_guard<std::mutex> lock(_mutex);
  EnterWindowLocked(second);
  if (_nInWindow < _nPerWindow) {
    ++_nInWindow;
    return true;
  }
  ++_nUnreported;
  ++_nSuppressedInWindow;
  ++_nSuppressedTotal;
  return false;
}

void LogLimit::Suppress() { SuppressAt(NowSecond()); }

void LogLimit::SuppressAt(int64_t second) {
  std::lock_guard<std::mutex> lock(_mutex);
  EnterWindowLocked(second);
  ++_nUnreported;
  ++_nSuppressedInWindow;
  ++_nSuppressedTotal;
}

void LogLimit::ReportLocked(int64_t second) {
  if (_nUnreported == 0 || InWindowLocked(second)) return;
  if (_nWindowLength == 1) {
    writeToLog(true, "Suppressed %llu log lines of the kind \"%s\" in one second\n",
               static_cast<unsigned long long>(_nUnreported), _sWhat);
  } else {
    writeToLog(true, "Suppressed %llu log lines of the kind \"%s\" in %u seconds\n",
               static_cast<unsigned long long>(_nUnreported), _sWhat, _nWindowLength);
  }
  _nUnreported = 0;
}

void LogLimit::ReportSuppressed() { ReportSuppressedAt(NowSecond()); }

void LogLimit::ReportSuppressedAt(int64_t second) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (LogLimit* limit : r.limits) {
    std::lock_guard<std::mutex> inner(limit->_mutex);
    limit->ReportLocked(second);
  }
}

uint64_t LogLimit::suppressedTotal() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _nSuppressedTotal;
}
