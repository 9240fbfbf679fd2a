#pragma once
// The engine's event loop: the main thread runs boostIOS one handler at a
// time for the rest of the process's life, and every so many handlers a
// watchdog asks whether anything under the program's control still works;
// two checks in a row that find nothing active stop the engine.
//
// An exception that escapes a handler is logged, sets exit code 2 and asks
// for a stop; the loop goes on dispatching while the shut-down runs.
// Main thread only.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <string>

class ExitCodeRecord;

class RunLoop {
 public:
  static constexpr int64_t kPassesPerCheck = 10000;

  struct Hooks {
    // The engine object's activity.
    std::function<bool()> isActive;
    // An orderly stop (cleanup_and_exit in the engine).
    std::function<void()> requestStop;
  };

  RunLoop(boost::asio::io_context& io, ExitCodeRecord& exitCodes, Hooks hooks,
          int64_t passesPerCheck = kPassesPerCheck);

  // Runs one handler, waiting until one is ready, then counts the pass and
  // checks activity on every passesPerCheck-th pass.
  void runOnePass();
  [[noreturn]] void runForever();

  [[nodiscard]] int64_t passes() const { return _nPasses; }

 private:
  void runOneHandler();
  void handlerFailed(const char* prefix, const std::string& text);
  void checkActivity();

  boost::asio::io_context& _io;
  // The loop waits for work instead of running out of it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _workGuard;
  ExitCodeRecord& _exitCodes;
  Hooks _hooks;
  int64_t _nPassesPerCheck;
  int64_t _nPasses = 0;
  bool _bInactiveOnce = false;
};
