#pragma once
// Where the recognisers and their tracks read "now" and make their timers.
// Every time a provider or a track stamps (audio arrival, result lag, number
// hold-back) and every timer it arms goes through the clock in force, so
// that tests can run the engine's time by hand instead of waiting for it.
//
// The clock in force is process-wide: the system clock unless a test
// installs its own before it builds providers or tracks, and takes it away
// only after they are gone. now() may be called from any thread; a timer is
// armed, waited on and cancelled on the thread that runs its I/O context,
// and its handlers run there.

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>

// A one-shot timer with the shape of Asio's deadline timer: setting a new
// expiry cancels the pending wait, whose handler then sees
// operation_aborted; so does every wait pending when the timer is destroyed.
class AsrTimer {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;

  virtual ~AsrTimer() = default;
  virtual void expiresFromNow(boost::posix_time::time_duration delay) = 0;
  virtual void asyncWait(Handler handler) = 0;
  virtual void cancel() = 0;
};

class AsrClock {
 public:
  using ptime = boost::posix_time::ptime;

  virtual ~AsrClock() = default;

  // Local wall-clock time with microseconds.
  [[nodiscard]] virtual ptime now() const = 0;
  // The same moment in UTC, for what must name it unambiguously (request
  // signatures): a local time repeats in the hour a clock goes back.
  [[nodiscard]] virtual ptime universalNow() const;
  [[nodiscard]] virtual std::unique_ptr<AsrTimer> makeTimer(boost::asio::io_context& ioc) = 0;

  [[nodiscard]] static AsrClock& current();
  // Not owned; null puts the system clock back.
  static void install(AsrClock* clock);
  // The system clock, whatever is installed.
  [[nodiscard]] static AsrClock& system();
};
