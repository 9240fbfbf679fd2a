#pragma once
// Spacing of automatic reconnection attempts: the first waits 1 s, each
// further one twice as long up to 30 s, and a session that stayed up long
// enough to count as good starts the spacing over. The clock is injected, so
// the policy is tested without waiting. Not locked: used on the connection's
// I/O thread only.

#include <chrono>
#include <functional>

namespace VoroAPI {

class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = std::function<Clock::time_point()>;

  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{30000};
  // A session that ends sooner than this does not reset the spacing, so a
  // server that accepts and then drops every client is not hammered.
  static constexpr std::chrono::milliseconds kGoodSessionLength{10000};

  explicit ReconnectBackoff(NowFunction now = [] { return Clock::now(); });

  // The wait before the next attempt; each call doubles the following one.
  [[nodiscard]] std::chrono::milliseconds NextDelay();
  // The session is established (the relay accepted the client).
  void OnSessionEstablished();
  // The established session was lost; resets the spacing when it was good.
  void OnSessionLost();
  // Starts over, for an application's own Open or Close.
  void Reset();

  [[nodiscard]] int AttemptsSinceReset() const { return _nAttempts; }

 private:
  NowFunction _now;
  std::chrono::milliseconds _tdNextDelay = kFirstDelay;
  int _nAttempts = 0;
  bool _bSessionUp = false;
  Clock::time_point _ptSessionStart{};
};

}  // namespace VoroAPI
