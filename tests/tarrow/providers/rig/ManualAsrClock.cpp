#include "ManualAsrClock.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <ctime>
#include <vector>

namespace asr_test {

class ManualAsrClock::Timer : public AsrTimer {
 public:
  Timer(ManualAsrClock& clock, boost::asio::io_context& ioc) : _clock(clock), _ioc(ioc) {
    std::lock_guard<std::mutex> lock(_clock._mutex);
    _clock._timers.insert(this);
  }
  ~Timer() override {
    cancel();
    std::lock_guard<std::mutex> lock(_clock._mutex);
    _clock._timers.erase(this);
  }

  void expiresFromNow(boost::posix_time::time_duration delay) override {
    cancel();
    std::lock_guard<std::mutex> lock(_clock._mutex);
    _expiry = _clock._now + delay;
  }

  void asyncWait(Handler handler) override {
    bool bDue = false;
    {
      std::lock_guard<std::mutex> lock(_clock._mutex);
      bDue = !_expiry.is_special() && _expiry <= _clock._now;
      if (!bDue) _waiting.push_back(std::move(handler));
    }
    if (bDue) complete({std::move(handler)}, {});
  }

  void cancel() override {
    std::vector<Handler> aborted;
    {
      std::lock_guard<std::mutex> lock(_clock._mutex);
      aborted.swap(_waiting);
    }
    complete(std::move(aborted), boost::asio::error::operation_aborted);
  }

  // Under the clock's lock.
  [[nodiscard]] bool waiting() const { return !_waiting.empty(); }
  [[nodiscard]] ptime expiry() const { return _expiry; }
  std::vector<Handler> takeWaiting() { return std::move(_waiting); }

  void complete(std::vector<Handler> handlers, boost::system::error_code ec) {
    for (auto& h : handlers) boost::asio::post(_ioc, [h = std::move(h), ec] { h(ec); });
  }
  [[nodiscard]] boost::asio::io_context& ioc() const { return _ioc; }

 private:
  ManualAsrClock& _clock;
  boost::asio::io_context& _ioc;
  ptime _expiry;
  std::vector<Handler> _waiting;
};

namespace {

boost::posix_time::ptime LocalToUtc(const boost::posix_time::ptime& local) {
  std::tm tm = boost::posix_time::to_tm(local);
  tm.tm_isdst = -1;
  return boost::posix_time::from_time_t(std::mktime(&tm)) +
         boost::posix_time::microseconds(local.time_of_day().total_microseconds() % 1000000);
}

}  // namespace

ManualAsrClock::ManualAsrClock(ptime start) : ManualAsrClock(start, LocalToUtc(start)) {}

ManualAsrClock::ManualAsrClock(ptime localStart, ptime utcStart) : _now(localStart), _utcOffset(localStart - utcStart) {
  AsrClock::install(this);
}

boost::posix_time::ptime ManualAsrClock::universalNow() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _now - _utcOffset;
}

ManualAsrClock::~ManualAsrClock() { AsrClock::install(nullptr); }

void ManualAsrClock::restart(ptime localStart, ptime utcStart) {
  std::lock_guard<std::mutex> lock(_mutex);
  _now = localStart;
  _utcOffset = localStart - utcStart;
}

boost::posix_time::ptime ManualAsrClock::now() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _now;
}

std::unique_ptr<AsrTimer> ManualAsrClock::makeTimer(boost::asio::io_context& ioc) {
  return std::make_unique<Timer>(*this, ioc);
}

ManualAsrClock::Timer* ManualAsrClock::nextDue(ptime until) {
  Timer* next = nullptr;
  for (Timer* t : _timers) {
    if (!t->waiting() || t->expiry().is_special() || t->expiry() > until) continue;
    if (next == nullptr || t->expiry() < next->expiry()) next = t;
  }
  return next;
}

void ManualAsrClock::advance(boost::posix_time::time_duration by) {
  ptime until;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    until = _now + by;
  }
  for (;;) {
    Timer* due = nullptr;
    boost::asio::io_context* ioc = nullptr;
    std::vector<AsrTimer::Handler> handlers;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      due = nextDue(until);
      if (due == nullptr) {
        _now = until;
        break;
      }
      if (due->expiry() > _now) _now = due->expiry();
      handlers = due->takeWaiting();
      ioc = &due->ioc();
    }
    due->complete(std::move(handlers), {});
    // A handler may destroy the timer: only its context is used from here.
    if (ioc->stopped()) ioc->restart();
    ioc->poll();
  }
}

size_t ManualAsrClock::waitingTimers() const {
  std::lock_guard<std::mutex> lock(_mutex);
  size_t n = 0;
  for (const Timer* t : _timers) n += t->waiting() ? 1 : 0;
  return n;
}

}  // namespace asr_test
