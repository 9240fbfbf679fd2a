#include "SupervisedThread.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "SignalThread.h"

namespace {

// What "top -H", ps and perf show for the thread: the kernel keeps 15
// characters, so the common suffix goes first.
std::string KernelThreadName(std::string name) {
  const std::string suffix = "_thread";
  const size_t at = name.find(suffix);
  if (at != std::string::npos) name.erase(at, suffix.size());
  if (name.size() > 15) name.resize(15);
  return name;
}

}  // namespace

struct SupervisedThread::DoneState {
  std::mutex mutex;
  std::condition_variable cv;
  bool bDone = false;

  void MarkDone() {
    std::lock_guard<std::mutex> lock(mutex);
    bDone = true;
    cv.notify_all();
  }
};

SupervisedThread::~SupervisedThread() {
  if (!_thread.joinable()) return;
  if (JoinUntil(Clock::now())) return;
  _thread.detach();
}

bool SupervisedThread::Start(const std::string& name, std::function<void()> body, int* errorNumber) {
  auto done = std::make_shared<DoneState>();
  try {
    _thread = std::thread([done, name, body = std::move(body)]() {
      (void)pthread_setname_np(pthread_self(), KernelThreadName(name).c_str());
      try {
        body();
      } catch (...) {
        std::fprintf(stderr, "FATAL: Unknown exception in %s\n", name.c_str());
        std::fflush(stderr);
        exitRequested = 1;
      }
      done->MarkDone();
    });
  } catch (const std::system_error& e) {
    if (errorNumber) *errorNumber = e.code().value();
    return false;
  }
  _done = std::move(done);
  return true;
}

bool SupervisedThread::JoinUntil(Clock::time_point deadline) {
  if (!_thread.joinable()) return true;
  {
    std::unique_lock<std::mutex> lock(_done->mutex);
    if (!_done->cv.wait_until(lock, deadline, [this] { return _done->bDone; })) return false;
  }
  // The body has returned; what is left of the thread is its exit.
  _thread.join();
  return true;
}

void SupervisedThread::Join() {
  if (_thread.joinable()) _thread.join();
}
