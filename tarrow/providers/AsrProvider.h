#pragma once
// The recogniser interface as the audio sink drives it. Each channel's
// recogniser receives that channel's audio, one frame at a time, on the
// client library's playout thread.

#include <cstddef>

class AsrProvider {
 public:
  virtual ~AsrProvider() = default;

  // True while the recogniser accepts audio.
  [[nodiscard]] virtual bool isReady() { return false; }

  // One chunk of 16 kHz mono 16-bit little-endian PCM. A recogniser may open
  // its connection, or deliver queued results, from inside this call.
  virtual void sendAudio(const void* data, size_t len) {
    (void)data;
    (void)len;
  }
};
