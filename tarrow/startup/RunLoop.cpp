/*
 * Dispatches the context's handlers one at a time and turns a failure into a log line, an exit
 * code and a request to stop. Each pass revives a stopped context, runs one handler with its
 * exceptions caught, then counts itself, and the count decides when the activity check runs.
 * Failed handlers and the activity check share the requestStop hook, which may be left unset.
 */
#include "RunLoop.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <exception>

#include "ExitCodes.h"
#include "LogPrint.h"
#include "VoroException.h"

RunLoop::RunLoop(boost::asio::io_context& io, ExitCodeRecord& exitCodes, Hooks hooks, int64_t passesPerCheck)
    : _io(io),
      _workGuard(boost::asio::make_work_guard(io)),
      _exitCodes(exitCodes),
      _hooks(std::move(hooks)),
      _nPassesPerCheck(passesPerCheck > 0 ? passesPerCheck : kPassesPerCheck) {}

void RunLoop::runForever() {
  for (;;) runOnePass();
}

void RunLoop::runOnePass() {
  // On a stopped context run_one returns at once without running a handler, so the loop would spin
  // if this were left out.
  if (_io.stopped()) {
    // Someone stopped the context; the engine's loop never ends, so it goes on.
    _io.restart();
  }
  runOneHandler();
  ++_nPasses;
  if (_nPasses % _nPassesPerCheck == 0) checkActivity();
}

void RunLoop::runOneHandler() {
  // The boost::exception catch comes first because such exceptions often derive from
  // std::exception too, and would otherwise lose their diagnostic details.
  try {
    _io.run_one();
  } catch (const boost::exception&) {
    handlerFailed("EXCEPTION: ", boost::current_exception_diagnostic_information(true));
  } catch (const VoroAPI::VoroException& e) {
    handlerFailed("VORO EXCEPTION: ", e.what());
  } catch (const std::exception& e) {
    handlerFailed("EXCEPTION: ", e.what());
  } catch (...) {
    handlerFailed("EXCEPTION: ", "of an unknown type");
  }
}

void RunLoop::handlerFailed(const char* prefix, const std::string& text) {
  // Like the texts themselves, the line has no line end of its own.
  VoroAPI::log->printToLog("%s%s", prefix, text.c_str());
  _exitCodes.update(CODE_2);
  if (_hooks.requestStop) _hooks.requestStop();
}

void RunLoop::checkActivity() {
  VoroAPI::log->printToLog("TRACE: executed %ld IOS actions\n", static_cast<long>(_nPasses));
  // An unset isActive hook counts as inactive. With 10000 passes per check, an idle check at pass
  // 10000 arms the watchdog and one at 20000 asks for the stop; an active check at 20000 disarms
  // it instead.
  const bool active = _hooks.isActive && _hooks.isActive();
  if (active) {
    _bInactiveOnce = false;
    return;
  }
  if (!_bInactiveOnce) {
    // The first inactive check only arms the watchdog.
    _bInactiveOnce = true;
    return;
  }
  VoroAPI::log->printToLog("ASR and Voro threads under control of the program have stopped\n");
  VoroAPI::log->printToLog("Exit Code %d\n", _exitCodes.exitStatus());
  if (_hooks.requestStop) _hooks.requestStop();
}
