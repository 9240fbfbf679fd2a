#pragma once
// The one timer a session waits on between automatic connection attempts,
// and the clock those waits are measured on. The session arms it on its
// I/O thread; the task runs on that thread. Tests put a timer of their own
// in its place, whose clock moves only when they say, so a back-off of
// seconds costs them nothing.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "VoroExport.h"

namespace VoroAPI {

class VORO_API ReconnectTimer {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ReconnectTimer() = default;
  // Runs task once delay has passed; a task still waiting is dropped.
  virtual void Arm(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Drops the waiting task, if any.
  virtual void Cancel() = 0;
  [[nodiscard]] virtual Clock::time_point Now() const = 0;
  // A number in [0, 1) that spreads the waits of clients dropped together;
  // random unless a test fixes it.
  [[nodiscard]] virtual double NextJitter();
};

// The real one: a steady timer on the session's I/O context.
class AsioReconnectTimer : public ReconnectTimer {
 public:
  explicit AsioReconnectTimer(boost::asio::io_context& ios) : _timer(ios) {}
  void Arm(std::chrono::milliseconds delay, std::function<void()> task) override;
  void Cancel() override;
  Clock::time_point Now() const override { return Clock::now(); }

 private:
  boost::asio::steady_timer _timer;
  // Each arming's own generation: a wait cancelled by a newer arming that
  // had already completed does not run.
  unsigned _nGen = 0;
};

}  // namespace VoroAPI
