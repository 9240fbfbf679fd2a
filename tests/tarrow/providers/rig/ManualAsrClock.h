#pragma once
// The engine's clock run by hand: while one of these exists it is the clock
// in force (AsrClock::current()), its time stands still until the test moves
// it, and its timers fire only as the test moves time past their expiry.
//
// advance() fires the due timers in order of expiry, each at its own expiry
// time, and after each runs the handlers its I/O context has ready, so that
// a handler which arms another timer within the span sees that one fire
// too. Call advance() on the thread that runs those contexts. now() may be
// read from any thread. Everything that holds one of its timers must be gone
// before the clock is.

#include <boost/date_time/posix_time/posix_time.hpp>
#include <mutex>
#include <set>

#include "AsrClock.h"

namespace asr_test {

inline const boost::posix_time::ptime kClockStart =
    boost::posix_time::time_from_string("2026-12-15 09:00:00.000");

class ManualAsrClock : public AsrClock {
 public:
  // The UTC reading is `start` read in the host's zone.
  explicit ManualAsrClock(ptime start = kClockStart);
  // A start whose UTC reading is given: a local time in the hour a clock
  // goes back names two moments.
  ManualAsrClock(ptime localStart, ptime utcStart);
  ~ManualAsrClock() override;
  ManualAsrClock(const ManualAsrClock&) = delete;
  ManualAsrClock& operator=(const ManualAsrClock&) = delete;

  [[nodiscard]] ptime now() const override;
  // Moves with now(), a fixed offset from it.
  [[nodiscard]] ptime universalNow() const override;
  [[nodiscard]] std::unique_ptr<AsrTimer> makeTimer(boost::asio::io_context& ioc) override;

  // Sets both readings anew; only while no timer waits.
  void restart(ptime localStart, ptime utcStart);
  void advance(boost::posix_time::time_duration by);
  void advanceMillis(long millis) { advance(boost::posix_time::milliseconds(millis)); }
  // Timers with a wait pending.
  [[nodiscard]] size_t waitingTimers() const;

 private:
  class Timer;
  friend class Timer;

  Timer* nextDue(ptime until);

  mutable std::mutex _mutex;
  ptime _now;
  // Local minus UTC.
  boost::posix_time::time_duration _utcOffset;
  std::set<Timer*> _timers;
};

}  // namespace asr_test
