#pragma once
// Spaces the UDP registrations that playout restarts send again, so that
// six programs of one client never present the relay more tickets than it
// takes from one client id (nine within about 10 s). Registrations the
// connection sends itself are counted too but never held back. Safe from
// any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace VoroAPI {

class UdpRegistrationPacer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kMaxResendsPerWindow = 7;  // below the relay's nine, with room for the link
  static constexpr std::chrono::seconds kWindow{11};  // the relay's period of about 10 s, and a margin

  static UdpRegistrationPacer& Global();

  // A registration the connection sent.
  void Record(uint32_t clientId);
  // Whether a re-send may go now; when it may, it is counted.
  [[nodiscard]] bool TryTake(uint32_t clientId);
  void SetClock(Clock clock);

 private:
  std::chrono::steady_clock::time_point Now();
  void Expire(std::deque<std::chrono::steady_clock::time_point>& sent, std::chrono::steady_clock::time_point now);

  std::mutex _mutex;
  Clock _clock;
  std::map<uint32_t, std::deque<std::chrono::steady_clock::time_point>> _sent;
};

}  // namespace VoroAPI
