#include "ExitPath.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "DroverPacket.h"
#include "DroverSocket.h"
#include "ExitCodes.h"
#include "TarrowGlobals.h"

namespace {

std::atomic<bool> statusSocketOpened{false};
std::atomic<bool> shutdownPacketSent{false};

// The thread that is ending the process; a default id while none is.
std::atomic<std::thread::id> exitingThread{};

[[noreturn]] void waitForTheExitingThread() {
  for (;;) ::pause();
}

}  // namespace

void noteStatusSocketOpened() { statusSocketOpened = true; }

void noteShutdownPacketSent() { shutdownPacketSent = true; }

void cleanup_and_exit() {
  std::printf("cleaning up and exiting\n");
  if (pTarrow) {
    pTarrow->shutdown();
    return;
  }
  exit_program_now();
}

void exit_program_now() { exit_program_with_status(ExitCodes::exitStatus()); }

void exit_program_with_status(int status) {
  std::thread::id none;
  const bool first = exitingThread.compare_exchange_strong(none, std::this_thread::get_id());
  if (!first && none != std::this_thread::get_id()) waitForTheExitingThread();
  // Asked again from inside the steps below (by the engine's detaching):
  // the rest of the steps still run, with the new status.
  if (first && pTarrow) pTarrow->detachAudioPlayers();
  if (statusSocketOpened && !shutdownPacketSent.exchange(true)) DroverPacket::create()->setShutdownPacket()->send();
  rlog.writeLogStr("Goodbye!\n");
  rlog.closeLogWithFlush(true);
  if (prArchiveLog) prArchiveLog->closeLogWithFlush(false);
  DroverSocket::close();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
