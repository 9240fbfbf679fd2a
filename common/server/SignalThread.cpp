#include "SignalThread.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdio>

#include "NetUtils.h"

std::atomic<int> exitRequested{0};
std::atomic<bool> stopSignalled{false};

namespace {

sigset_t mask;
sigset_t oldmask;
pthread_t pttSignalHandler;
bool bSignalThreadStarted = false;
// The thread is stopped by a signal of its own set rather than by cancellation:
// unwinding a cancelled thread leaves its stack poisoned under the address sanitizer.
std::atomic<bool> bClosing{false};
std::atomic<bool> bThreadRunning{false};

void WaitForSignals() {
  for (;;) {
    int sig = 0;
    const int rc = sigwait(&mask, &sig);
    if (rc != 0) {
      std::printf("sigwait error: %s", DavAde::get_strerror(rc).c_str());
      std::fflush(stdout);
      return;
    }
    if (bClosing) return;
    // A peer that closed its socket shows up as a write error there instead.
    if (sig == SIGPIPE) continue;
    stopSignalled = true;
    exitRequested = 1;
    return;
  }
}

void* signal_handling_thread(void* /*unused*/) {
  WaitForSignals();
  bThreadRunning = false;
  return nullptr;
}

// Signals of the set that arrived after the signal thread ended are still
// pending; unblocking them would let a late SIGPIPE or second SIGINT kill the
// process in the middle of its orderly exit.
void DiscardPendingSignals() {
  const struct timespec noWait {};
  int sig = 0;
  while ((sig = sigtimedwait(&mask, nullptr, &noWait)) > 0) {
    if (sig != SIGPIPE) exitRequested = 1;
  }
}

}  // namespace

bool setupSignalHandler() {
  sigemptyset(&mask);
  sigaddset(&mask, SIGPIPE);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  int rc = pthread_sigmask(SIG_BLOCK, &mask, &oldmask);
  if (rc != 0) {
    std::printf("pthread_sigmask error: %s", DavAde::get_strerror(rc).c_str());
    std::fflush(stdout);
    return false;
  }
  bClosing = false;
  bThreadRunning = true;
  rc = pthread_create(&pttSignalHandler, nullptr, signal_handling_thread, nullptr);
  if (rc != 0) {
    std::printf("pthread_create error: %s", DavAde::get_strerror(rc).c_str());
    std::fflush(stdout);
    bThreadRunning = false;
    pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);
    return false;
  }
  bSignalThreadStarted = true;
  return true;
}

void closeSignalHandler() {
  if (!bSignalThreadStarted) return;
  std::puts("signal handler thread running, let's close it");
  bClosing = true;
  // Directed at the thread itself, so it wakes that thread and no other.
  if (bThreadRunning) pthread_kill(pttSignalHandler, SIGTERM);
  std::puts("joining signal handler thread...");
  std::fflush(stdout);
  pthread_join(pttSignalHandler, nullptr);
  std::puts("signal handler thread joined");
  std::fflush(stdout);
  bSignalThreadStarted = false;
  DiscardPendingSignals();
  pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);
}
