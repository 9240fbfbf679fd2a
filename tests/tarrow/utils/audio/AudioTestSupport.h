#pragma once
// Shared pieces of the audio level tests: a clock the test moves, a
// recogniser that records what it is given, a log sink that records lines,
// and frames with chosen sample values.

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "AsrProvider.h"
#include "BlueMixPlayer.h"
#include "LogPrint.h"

namespace audio_test {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

inline const ptime kT0 = boost::posix_time::time_from_string("2026-12-15 09:00:00.000");

struct ManualClock {
  std::atomic<int64_t> micros{0};  // since kT0
  ptime now() const { return kT0 + boost::posix_time::microseconds(micros.load()); }
  void advanceMillis(int64_t ms) { micros += ms * 1000; }
  BlueMixPlayer::Clock fn() {
    return [this] { return now(); };
  }
};

class RecordingAsr : public AsrProvider {
 public:
  bool isReady() override { return ready; }
  void sendAudio(const void* data, size_t len) override {
    received.append(static_cast<const char*>(data), len);
    ++calls;
    if (onAudio) onAudio();
  }
  bool ready = true;
  std::string received;
  int calls = 0;
  std::function<void()> onAudio;
};

class RecordingLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& text) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.push_back(text);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::string> out;
    out.swap(_lines);
    return out;
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

// One 20 ms frame (320 samples) of zeros with `peak` as its first sample.
inline std::string Frame(int16_t peak = 0, size_t samples = 320) {
  std::string f(samples * 2, '\0');
  if (samples > 0) {
    f[0] = static_cast<char>(static_cast<uint16_t>(peak) & 0xFF);
    f[1] = static_cast<char>(static_cast<uint16_t>(peak) >> 8);
  }
  return f;
}

// Feeds one 100 ms bin whose peak is `level`.
inline void FeedBin(BlueMixPlayer& player, ManualClock& clock, int16_t level) {
  for (int i = 0; i < 5; ++i) {
    const std::string f = Frame(i == 2 ? level : 0);
    player.LoadPacket(f.data(), static_cast<int>(f.size()));
    clock.advanceMillis(20);
  }
}

}  // namespace audio_test

// Moves a player's audio offset as if it had already played `millis` of
// audio, so long runs need not be played in full.
class BlueMixPlayerTestPeer {
 public:
  static void SkipAudio(BlueMixPlayer& player, uint64_t millis) {
    std::lock_guard<std::mutex> lock(player._historyMutex);
    player._levelHistory.clear();
    player._nMillisSinceSampleCounterStart = millis;
    player._nSamplesCurrentBin = 0;
  }
};
