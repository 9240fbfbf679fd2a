// A thread that main starts and later joins against a deadline. Stopping is
// cooperative: the owner asks the body to end (its close flag, a wake-up) and
// then joins; nothing is ever cancelled, so no thread dies inside libpq or
// while holding a lock. A thread that misses its deadline is left running and
// reported, and whatever it uses must then stay alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class SupervisedThread {
 public:
  using Clock = std::chrono::steady_clock;

  SupervisedThread() = default;
  SupervisedThread(const SupervisedThread&) = delete;
  SupervisedThread& operator=(const SupervisedThread&) = delete;
  // A thread still running is detached; its shared state outlives it.
  ~SupervisedThread();

  // Starts body on a new thread; false (with the system's error number in
  // *errorNumber) when the thread cannot be created. The body is run inside
  // a last-resort handler: an exception that escapes it prints
  // "FATAL: Unknown exception in <name>" on standard error and sets
  // exitRequested. Bodies catch their own std::exception with their own line.
  [[nodiscard]] bool Start(const std::string& name, std::function<void()> body, int* errorNumber = nullptr);

  // Started and not yet joined.
  [[nodiscard]] bool Running() const { return _thread.joinable(); }
  // Waits until the body has returned or the deadline has passed; joins and
  // returns true in the first case.
  [[nodiscard]] bool JoinUntil(Clock::time_point deadline);
  // Waits for the body without a limit.
  void Join();

 private:
  struct DoneState;
  std::shared_ptr<DoneState> _done;
  std::thread _thread;
};
