#include "VoroPOSIXTimer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace VoroAPI {

// A timer descriptor counts the expiries; an event descriptor wakes the
// thread to end. Both close when the last owner lets go.
struct VoroPOSIXTimer::Shared {
  int nTimerFd = -1;
  int nStopFd = -1;
  std::atomic<bool> bStop{false};
  std::thread::id notifyThreadId;
  VoroTimerFunc func = nullptr;
  void* arg = nullptr;

  ~Shared() {
    if (nTimerFd >= 0) close(nTimerFd);
    if (nStopFd >= 0) close(nStopFd);
  }
};

namespace {

void RunNotifications(std::shared_ptr<VoroPOSIXTimer::Shared> shared) {
  pollfd fds[2] = {{shared->nTimerFd, POLLIN, 0}, {shared->nStopFd, POLLIN, 0}};
  while (!shared->bStop.load()) {
    const int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (shared->bStop.load() || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t nExpiries = 0;
      if (read(shared->nTimerFd, &nExpiries, sizeof(nExpiries)) == sizeof(nExpiries) && nExpiries > 0) {
        shared->func(shared->arg);
      }
    }
  }
}

}  // namespace

VoroPOSIXTimer::~VoroPOSIXTimer() { StopTimer(); }

bool VoroPOSIXTimer::Initialize(int intervalMillisecs, VoroTimerFunc func, void* arg) {
  if (_bCreated || func == nullptr || intervalMillisecs <= 0) return false;
  auto shared = std::make_shared<Shared>();
  shared->nTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  shared->nStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->nTimerFd < 0 || shared->nStopFd < 0) return false;
  shared->func = func;
  shared->arg = arg;
  _msInterval = intervalMillisecs;
  _funcToRun = func;
  _funcArg = arg;
  _audioTimer = shared;
  _notifyThread = std::thread(RunNotifications, shared);
  shared->notifyThreadId = _notifyThread.get_id();
  _bCreated = true;
  return true;
}

bool VoroPOSIXTimer::StartTimer() {
  if (!_bCreated) return false;
  itimerspec timerSpec;
  std::memset(&timerSpec, 0, sizeof(timerSpec));
  timerSpec.it_value.tv_sec = _msInterval / 1000;
  timerSpec.it_value.tv_nsec = static_cast<long>(_msInterval % 1000) * 1000000L;
  timerSpec.it_interval = timerSpec.it_value;
  return timerfd_settime(_audioTimer->nTimerFd, 0, &timerSpec, nullptr) == 0;
}

bool VoroPOSIXTimer::StopTimer() {
  if (!_bCreated) return true;
  _bCreated = false;
  itimerspec timerSpec;
  std::memset(&timerSpec, 0, sizeof(timerSpec));
  const bool bDisarmed = timerfd_settime(_audioTimer->nTimerFd, 0, &timerSpec, nullptr) == 0;
  _audioTimer->bStop = true;
  const std::uint64_t one = 1;
  const bool bWoken = write(_audioTimer->nStopFd, &one, sizeof(one)) == sizeof(one);
  // A callback that stops its own timer cannot wait for itself: its thread
  // ends once the callback returns, holding its own share of the descriptors.
  if (std::this_thread::get_id() == _notifyThread.get_id()) {
    _notifyThread.detach();
  } else {
    _notifyThread.join();
  }
  _audioTimer.reset();
  return bDisarmed && bWoken;
}

}  // namespace VoroAPI
