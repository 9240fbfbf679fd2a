#include "AudioConfirmWatchdog.h"

namespace VoroAPI {

AudioConfirmWatchdog::AudioConfirmWatchdog(std::time_t now) {
  _ttLastAudioConfirm.fill(now);
  _nLastConfirmedPacketCount.fill(0);
}

bool AudioConfirmWatchdog::CheckAfterSend(unsigned int p, uint32_t txCount, std::time_t now) {
  if (p >= kPrograms) {
    return false;
  }
  std::lock_guard<std::mutex> lock(_mutex);
  // Unsigned arithmetic on purpose: the transmit count wraps at 2^32.
  const uint32_t unconfirmed = txCount - _nLastConfirmedPacketCount[p];
  if (now > _ttLastAudioConfirm[p] + kCheckSecs && unconfirmed > kPacketThreshold) {
    _ttLastAudioConfirm[p] = now;
    return true;
  }
  return false;
}

void AudioConfirmWatchdog::OnConfirmed(unsigned int p, uint32_t txCount, std::time_t now) {
  if (p >= kPrograms) {
    return;
  }
  std::lock_guard<std::mutex> lock(_mutex);
  _ttLastAudioConfirm[p] = now;
  _nLastConfirmedPacketCount[p] = txCount;
}

void AudioConfirmWatchdog::ResetAll(const std::array<uint32_t, kPrograms>& txCounts, std::time_t now) {
  std::lock_guard<std::mutex> lock(_mutex);
  _ttLastAudioConfirm.fill(now);
  _nLastConfirmedPacketCount = txCounts;
}

std::time_t AudioConfirmWatchdog::LastConfirm(unsigned int p) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return p < kPrograms ? _ttLastAudioConfirm[p] : 0;
}

uint32_t AudioConfirmWatchdog::LastConfirmedCount(unsigned int p) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return p < kPrograms ? _nLastConfirmedPacketCount[p] : 0;
}

}  // namespace VoroAPI
