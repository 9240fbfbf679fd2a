#pragma once
// Audio that captioners contribute back to an encoder, one ring per caption
// service: Opus frames are decoded into 16-bit mono samples at the rate the
// application chose and kept for 20 seconds; a reader that falls behind loses
// the oldest audio, memory never grows. The network hands messages in on
// the I/O thread, the application drains from its own thread; each service
// has its own lock and no two are ever held together.

#include <boost/circular_buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "AudioContributionNetMessage.h"

struct OpusDecoder;

namespace VoroAPI {

class AudioContributionRing {
 public:
  static constexpr int kServices = 6;
  static constexpr unsigned int kBufferSeconds = 20;
  // Opus's longest frame: 120 ms at 48 kHz.
  static constexpr int kMaxDecodedSamples = 5760;

  AudioContributionRing();
  ~AudioContributionRing();
  AudioContributionRing(const AudioContributionRing&) = delete;
  AudioContributionRing& operator=(const AudioContributionRing&) = delete;

  // Service index 0-5; others are ignored. Enabling sizes the ring to 20 s
  // at the rate (keeping the oldest samples that fit) and makes a fresh
  // decoder; a rate Opus refuses leaves the service not collecting.
  void Enable(int nService, bool bEnable, unsigned int outputSampleRate);
  // A contribution message as it arrived; wrong ones are dropped.
  void Accept(const DavAde::AudioContributionNetMessage& msg);
  [[nodiscard]] size_t BufferedSamples(int nService) const;
  [[nodiscard]] size_t Capacity(int nService) const;
  [[nodiscard]] bool IsCollecting(int nService) const;
  // Removes and returns up to nMax of the oldest samples.
  [[nodiscard]] std::vector<uint16_t> Take(int nService, size_t nMax);

 private:
  struct Service {
    mutable std::mutex mutex;
    bool bCollect = false;
    unsigned int nOutputSampleRate = 0;
    OpusDecoder* pDecoder = nullptr;
    boost::circular_buffer<uint16_t> samples;
  };

  static bool ValidIndex(int nService) { return nService >= 0 && nService < kServices; }

  std::array<Service, kServices> _services;
};

}  // namespace VoroAPI
