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

LogLimit::LogLimit(const char* what, unsigned linesPerSecond) : _sWhat(what), _nPerSecond(linesPerSecond) {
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

bool LogLimit::AllowAt(int64_t second) {
  std::lock_guard<std::mutex> lock(_mutex);
  // A clock that moved back starts a new second as well.
  if (second != _nSecond) {
    ReportLocked(second);
    _nSecond = second;
    _nInSecond = 0;
  }
  if (_nInSecond < _nPerSecond) {
    ++_nInSecond;
    return true;
  }
  ++_nUnreported;
  ++_nSuppressedTotal;
  return false;
}

void LogLimit::ReportLocked(int64_t second) {
  if (_nUnreported == 0 || second == _nSecond) return;
  writeToLog(true, "Suppressed %llu log lines of the kind \"%s\" in one second\n",
             static_cast<unsigned long long>(_nUnreported), _sWhat);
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
