/*
 * Lets a test decide when timer callbacks happen and inspect what reached an audio player. Tick
 * runs the stored function on the caller's own thread, so Initialize must come first. The player's
 * buffer answers are flags that the test sets.
 */
#pragma once
// A timer the test ticks by hand and a player that records what it is given.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "VoroAudioPlayer.h"
#include "VoroAudioTimer.h"

namespace media_test {

class FakeTimer : public VoroAPI::VoroAudioTimer {
 public:
  bool Initialize(int, VoroAPI::VoroTimerFunc func, void* arg) override {
    _func = func;
    _arg = arg;
    return true;
  }
  bool StartTimer() override { return _func != nullptr; }
  // The function stays stored, so Tick still calls it after a stop.
  bool StopTimer() override { return true; }
  void Tick() { _func(_arg); }

 private:
  VoroAPI::VoroTimerFunc _func = nullptr;
  void* _arg = nullptr;
};

class RecordingPlayer : public VoroAPI::VoroAudioPlayer {
 public:
  bool LoadPacket(const char* input, int inputLen) override {
    std::lock_guard<std::mutex> lock(_mutex);
    bool bSilent = true;
    // An empty packet has no non-zero byte and counts as silent.
    for (int i = 0; i < inputLen; ++i) bSilent = bSilent && input[i] == 0;
    (bSilent ? nSilent : nFrames)++;
    nLastLength = inputLen;
    return true;
  }
  bool BelowMaxPreload() override { return bBelowMaxPreload; }
  bool AboveMinBuffer() override { return bAboveMinBuffer; }
  bool Initialize() override {
    ++nInitialize;
    return true;
  }
  void Shutdown() override { ++nShutdown; }
  bool Reset() override {
    ++nReset;
    return true;
  }
  int Frames() {
    // Takes the lock because LoadPacket may be running on another thread; nSilent and nLastLength
    // have no such accessor.
    std::lock_guard<std::mutex> lock(_mutex);
    return nFrames;
  }

  std::atomic<bool> bAboveMinBuffer{false};
  std::atomic<bool> bBelowMaxPreload{false};
  int nFrames = 0;
  int nSilent = 0;
  int nLastLength = 0;
  std::atomic<int> nInitialize{0}, nShutdown{0}, nReset{0};

 private:
  std::mutex _mutex;
};

}  // namespace media_test
