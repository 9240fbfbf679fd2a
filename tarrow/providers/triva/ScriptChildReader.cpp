/*
 * Polls one script child on a timer that re-arms itself and passes its output on in whole units. A
 * tick, or a direct call to read(), appends the fresh bytes to the pending buffer, asks the
 * owner's length function how much of it is complete, and hands over that front part with the end
 * flag. The ticks begin in the constructor, before start(), so a reader whose child never started
 * still reports an end.
 */
#include "ScriptChildReader.h"

#include <boost/asio/error.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

#include "LogPrint.h"

ScriptChildReader::ScriptChildReader(boost::asio::io_context& ios, Settings settings, UnitLength unitLength,
                                     OutputHandler onOutput, TickHandler onTick)
    : _settings(std::move(settings)),
      _unitLength(std::move(unitLength)),
      _onOutput(std::move(onOutput)),
      _onTick(std::move(onTick)),
      _pAsyncReadChildTimer(AsrClock::current().makeTimer(ios)) {
  _armTick(_settings.firstTickMillis);
}

ScriptChildReader::~ScriptChildReader() {
  *_alive = false;
  // The wait's handler may still run after this object is gone; it then finds the flag false or
  // its weak pointer empty, and touches no member.
  _pAsyncReadChildTimer->cancel();
}

LongLivedScriptChild::StartResult ScriptChildReader::start(const std::vector<std::string>& argv, int& error) {
  const LongLivedScriptChild::StartResult result = _child.start(argv, error);
  if (result == LongLivedScriptChild::StartResult::kStarted) {
    std::printf("parent pid = %d\n", static_cast<int>(::getpid()));
    std::printf("child pid = %d\n", static_cast<int>(_child.pid()));
  }
  return result;
}

void ScriptChildReader::read() {
  ScriptChildOutput out;
  if (_child.running()) {
    const std::string fresh = _child.readAvailable(_settings.readPiece, _settings.readCap, out.ended);
    out.bytesRead = fresh.size();
    if (!fresh.empty()) _bHeard = true;
    _sPending += fresh;
  } else {
    out.ended = true;
  }
  if (out.bytesRead == 0 && !out.ended) return;
  out.units = _takeUnits(out.ended);
  _onOutput(std::move(out));
}

std::string ScriptChildReader::_takeUnits(bool ended) {
  size_t whole = std::min(_unitLength(_sPending, ended), _sPending.size());
  // The test is on what would stay behind, not on the whole buffer: with the default cap of
  // 1048576, a remainder of 1048575 bytes is kept and one of 1048576 goes out.
  if (_sPending.size() - whole >= _settings.readCap) {
    // Holding more would let a child that never ends a unit grow us
    // without bound.
    VoroAPI::log->printToLog("%s: the child wrote %zu bytes without ending a unit; they go on as they stand\n",
                             _settings.logName.c_str(), _sPending.size() - whole);
    whole = _sPending.size();
  }
  if (whole == _sPending.size()) return std::exchange(_sPending, std::string());
  std::string units = _sPending.substr(0, whole);
  _sPending.erase(0, whole);
  return units;
}

void ScriptChildReader::stopTicks() { _pAsyncReadChildTimer->cancel(); }

void ScriptChildReader::_armTick(int millis) {
  _pAsyncReadChildTimer->expiresFromNow(boost::posix_time::milliseconds(millis));
  std::weak_ptr<bool> alive = _alive;
  _pAsyncReadChildTimer->asyncWait([this, alive](const boost::system::error_code& ec) {
    const auto life = alive.lock();
    if (!life || !*life) return;
    _asyncReadChildNudge(ec);
  });
}

void ScriptChildReader::_asyncReadChildNudge(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) {
    std::cout << _settings.logName << ": failed to read child: operation_aborted!" << std::endl;
    VoroAPI::log->printToLog("%s: failed to read child: operation_aborted!\n", _settings.logName.c_str());
    return;
  }
  read();
  if (_onTick) _onTick();
  // Armed only after the read and the handler, so ticks cannot pile up; the aborted branch above
  // returns before this, which ends the chain.
  _armTick(_settings.tickMillis);
}
