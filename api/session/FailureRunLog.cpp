#include "FailureRunLog.h"

#include <utility>

namespace VoroAPI {

namespace {

std::string Seconds(FailureRunLog::Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

std::string WithoutLineFeed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

FailureRunLog::FailureRunLog(std::string subject, Clock::duration period, Sink sink)
    : _sSubject(std::move(subject)), _tdPeriod(period), _sink(std::move(sink)) {}

bool FailureRunLog::Failed(const std::string& line, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_bInRun && line == _sLastLine) {
    ++_nInRun;
    ++_nUnsaid;
    if (now - _ptLastSaid >= _tdPeriod) SayCount(now);
    return false;
  }
  // A new run, or another failure within one: said whole, after the count
  // of the one before it.
  if (_bInRun && _nUnsaid > 0) SayCount(now);
  if (!_bInRun) {
    _bInRun = true;
    _ptRunStart = now;
    _nInRun = 0;
  }
  ++_nInRun;
  _sLastLine = line;
  _ptLastSaid = now;
  _sink(line);
  return true;
}

void FailureRunLog::SayCount(Clock::time_point now) {
  _sink("WARNING: " + _sSubject + ": the same failure " + std::to_string(_nUnsaid) + " more time" +
        (_nUnsaid == 1 ? "" : "s") + " in " + Seconds(now - _ptLastSaid) + " (" + WithoutLineFeed(_sLastLine) +
        ")\n");
  _nUnsaid = 0;
  _ptLastSaid = now;
}

void FailureRunLog::Succeeded(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_bInRun) return;
  _sink("INFO: " + _sSubject + ": working again after " + std::to_string(_nInRun) + " failure" +
        (_nInRun == 1 ? "" : "s") + " in " + Seconds(now - _ptRunStart) + "\n");
  _bInRun = false;
  _nInRun = 0;
  _nUnsaid = 0;
  _sLastLine.clear();
}

bool FailureRunLog::InRun() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _bInRun;
}

size_t FailureRunLog::failuresInRun() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _nInRun;
}

}  // namespace VoroAPI
