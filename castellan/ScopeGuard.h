// Runs a release action when the scope that holds it ends, on every path out,
// including an exception; guards of one scope run in reverse order.
#pragma once

#include <functional>
#include <utility>

class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> release) : _release(std::move(release)) {}
  ~ScopeGuard() {
    if (_release) _release();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // Runs the action now instead of at the end of the scope.
  void RunNow() {
    auto release = std::move(_release);
    _release = nullptr;
    if (release) release();
  }

 private:
  std::function<void()> _release;
};
