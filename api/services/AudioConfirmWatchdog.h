#pragma once
// Notices when the relay stops confirming an encoder's audio. Per program it
// keeps the time of the last confirmation and the transmit count then; a
// program that has sent more than kPacketThreshold packets since, over more
// than kCheckSecs seconds, is due for a new UDP registration. Only the time
// restarts after that, so an unconfirmed program is registered again at most
// every kCheckSecs + 1 seconds while it keeps sending. Times are whole
// seconds passed in by the caller. Safe from any thread (one lock).

#include <array>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "VoroExport.h"

namespace VoroAPI {

class VORO_API AudioConfirmWatchdog {
 public:
  static constexpr int kPrograms = 6;
  static constexpr int kCheckSecs = 15;
  static constexpr uint32_t kPacketThreshold = 750;

  explicit AudioConfirmWatchdog(std::time_t now);

  // After a frame went out on program p with txCount packets sent in all;
  // true when the program is due for re-registration (its clock restarts).
  [[nodiscard]] bool CheckAfterSend(unsigned int p, uint32_t txCount, std::time_t now);
  // The relay confirmed program p; a program above 5 is ignored.
  void OnConfirmed(unsigned int p, uint32_t txCount, std::time_t now);
  // Every program as if just confirmed (listeners arrived).
  void ResetAll(const std::array<uint32_t, kPrograms>& txCounts, std::time_t now);

  [[nodiscard]] std::time_t LastConfirm(unsigned int p) const;
  [[nodiscard]] uint32_t LastConfirmedCount(unsigned int p) const;

 private:
  mutable std::mutex _mutex;
  std::array<std::time_t, kPrograms> _ttLastAudioConfirm{};
  std::array<uint32_t, kPrograms> _nLastConfirmedPacketCount{};
};

}  // namespace VoroAPI
