/*
 * Supplies the system's time, timers that run on the steady clock, and the process-wide choice of
 * clock. Callers go through current(), which prefers an installed clock and otherwise falls back
 * to the system one.
 */
#include "AsrClock.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>

#include "BoostUtils.h"

namespace {

// Expiry on the steady clock, so that a wall-clock step never fires or
// stalls a timer.
class SteadyAsrTimer : public AsrTimer {
 public:
  explicit SteadyAsrTimer(boost::asio::io_context& ioc) : _timer(ioc) {}

  void expiresFromNow(boost::posix_time::time_duration delay) override {
    _timer.expires_after(std::chrono::microseconds(delay.total_microseconds()));
  }
  void asyncWait(Handler handler) override { _timer.async_wait(std::move(handler)); }
  void cancel() override { _timer.cancel(); }

 private:
  boost::asio::steady_timer _timer;
};

class SystemAsrClock : public AsrClock {
 public:
  [[nodiscard]] ptime now() const override { return BoostUtils::localNow(); }
  [[nodiscard]] ptime universalNow() const override { return boost::posix_time::microsec_clock::universal_time(); }
  [[nodiscard]] std::unique_ptr<AsrTimer> makeTimer(boost::asio::io_context& ioc) override {
    return std::make_unique<SteadyAsrTimer>(ioc);
  }
};

std::atomic<AsrClock*> gInstalled{nullptr};

}  // namespace

// A clock that overrides only now() and makeTimer() still reports real UTC here, even if its local
// time is run by hand.
AsrClock::ptime AsrClock::universalNow() const { return boost::posix_time::microsec_clock::universal_time(); }

AsrClock& AsrClock::system() {
  // Built on first use, so it also works while other files' globals are being initialised.
  static SystemAsrClock clock;
  return clock;
}

AsrClock& AsrClock::current() {
  // Pairs with the release store in install, so a thread that sees the pointer also sees the clock
  // fully built.
  AsrClock* installed = gInstalled.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : system();
}

void AsrClock::install(AsrClock* clock) { gInstalled.store(clock, std::memory_order_release); }
