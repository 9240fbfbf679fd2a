#pragma once
// The I/O context that the loopback stand-ins of the services report on,
// kept turning while a test waits on the network (the stand-ins' reports
// arrive only while it runs), and drained once the stand-ins are gone.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace speech_test {

class StandInLoop {
 public:
  StandInLoop() { Tick(); }
  StandInLoop(const StandInLoop&) = delete;
  StandInLoop& operator=(const StandInLoop&) = delete;

  // After the stand-ins were let go: what they left queued runs out.
  void Drain() {
    _ticker.cancel();
    ioc.restart();
    ioc.poll();
  }

  boost::asio::io_context ioc;

 private:
  void Tick() {
    _ticker.expires_after(std::chrono::milliseconds(20));
    _ticker.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Tick();
    });
  }

  boost::asio::steady_timer _ticker{ioc};
};

}  // namespace speech_test
