#include "UdpRegistrationPacer.h"

namespace VoroAPI {

UdpRegistrationPacer& UdpRegistrationPacer::Global() {
  static UdpRegistrationPacer pacer;
  return pacer;
}

std::chrono::steady_clock::time_point UdpRegistrationPacer::Now() {
  return _clock ? _clock() : std::chrono::steady_clock::now();
}

void UdpRegistrationPacer::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(_mutex);
  _clock = std::move(clock);
  _sent.clear();
}

void UdpRegistrationPacer::Expire(std::deque<std::chrono::steady_clock::time_point>& sent,
                                  std::chrono::steady_clock::time_point now) {
  while (!sent.empty() && now - sent.front() >= kWindow) sent.pop_front();
}

void UdpRegistrationPacer::Record(uint32_t clientId) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto& sent = _sent[clientId];
  const auto now = Now();
  Expire(sent, now);
  sent.push_back(now);
}

bool UdpRegistrationPacer::TryTake(uint32_t clientId) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto& sent = _sent[clientId];
  const auto now = Now();
  Expire(sent, now);
  if (sent.size() >= kMaxResendsPerWindow) return false;
  sent.push_back(now);
  return true;
}

}  // namespace VoroAPI
