#pragma once
// The playout timer of Linux: a timer on the monotonic clock whose expiries
// call the callback on the timer's own notification thread. Expiries that
// pass while a callback runs are folded into one call. Once StopTimer (or the
// destructor) returns, no callback is running or will run, unless StopTimer
// was called from the callback itself, which then finishes on its own. A
// stopped timer must be initialised again before it can start.

#include <memory>
#include <thread>

#include "VoroAudioTimer.h"
#include "VoroExport.h"

namespace VoroAPI {

class VORO_API VoroPOSIXTimer : public VoroAudioTimer {
 public:
  VoroPOSIXTimer() = default;
  ~VoroPOSIXTimer() override;

  bool Initialize(int intervalMillisecs, VoroTimerFunc func, void* arg) override;
  bool StartTimer() override;
  bool StopTimer() override;

  struct Shared;  // what the notification thread and the timer share

 private:
  std::shared_ptr<Shared> _audioTimer;
  std::thread _notifyThread;
  int _msInterval = 20;
  VoroTimerFunc _funcToRun = nullptr;
  void* _funcArg = nullptr;
  bool _bCreated = false;
};

}  // namespace VoroAPI
