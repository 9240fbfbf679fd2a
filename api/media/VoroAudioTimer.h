#pragma once

#include "VoroExport.h"

// The periodic timer that drives a program's playout. The callback runs on a
// thread of the timer's choosing; consecutive callbacks may overlap, so the
// callback guards itself. The order of the virtual operations is part of the
// exported interface.

namespace VoroAPI {

using VoroTimerFunc = void (*)(void*);

class VORO_API VoroAudioTimer {
 public:
  VoroAudioTimer() = default;
  VoroAudioTimer(const VoroAudioTimer&) = delete;
  VoroAudioTimer& operator=(const VoroAudioTimer&) = delete;
  virtual ~VoroAudioTimer();

  virtual bool Initialize(int intervalMillisecs, VoroTimerFunc func, void* arg);
  virtual bool StartTimer();
  virtual bool StopTimer();
};

}  // namespace VoroAPI
