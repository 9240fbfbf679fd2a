/*
 * Checks the vtable order of three audio interfaces, the refusals of their base classes, and the
 * life cycle of the POSIX timer. In the timer tests a static function and an object pointer go to
 * Initialize, each tick comes back through that pointer, and the test either waits on a condition
 * variable with a ten second limit or sleeps briefly. The object behind the pointer must outlive
 * the last callback, so each TickCounter is declared before the timers that use it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "VoroAudioFactory.h"
#include "VoroAudioPlayer.h"
#include "VoroAudioTimer.h"
#include "VoroPOSIXTimer.h"

namespace {

using namespace VoroAPI;

// Under the Itanium C++ ABI a pointer to a virtual member function holds its
// byte offset in the vtable plus one; two slots go to the destructor.
template <typename F>
std::ptrdiff_t VtableSlot(F fn) {
  // The first word describes the function and the second the adjustment of this; only the first is
  // read.
  std::ptrdiff_t raw[2];
  static_assert(sizeof(fn) == sizeof(raw), "Itanium member pointer layout");
  std::memcpy(raw, &fn, sizeof(raw));
  EXPECT_EQ(raw[0] & 1, 1) << "not a virtual function";
  // With 8-byte pointers slot 2 is stored as 17, and (17 - 1) / 8 gives 2 again.
  return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// Adding, removing or moving a virtual method ahead of one of these shifts its number, and a
// caller compiled against the old order would then reach the wrong method.
TEST(AudioInterfaces, VirtualSlotOrderIsTheExportedOne) {
  EXPECT_EQ(VtableSlot(&VoroAudioPlayer::LoadPacket), 2);
  EXPECT_EQ(VtableSlot(&VoroAudioPlayer::SetInputFormat), 3);
  EXPECT_EQ(VtableSlot(&VoroAudioPlayer::BelowMaxPreload), 4);
  EXPECT_EQ(VtableSlot(&VoroAudioPlayer::AboveMinBuffer), 5);
  EXPECT_EQ(VtableSlot(&VoroAudioPlayer::Initialize), 6);
  EXPECT_EQ(VtableSlot(&VoroAudioPlayer::Shutdown), 7);
  EXPECT_EQ(VtableSlot(&VoroAudioPlayer::Reset), 8);

  EXPECT_EQ(VtableSlot(&VoroAudioTimer::Initialize), 2);
  EXPECT_EQ(VtableSlot(&VoroAudioTimer::StartTimer), 3);
  EXPECT_EQ(VtableSlot(&VoroAudioTimer::StopTimer), 4);

  EXPECT_EQ(VtableSlot(&VoroAudioFactory::MakeAudioPlayer), 2);
  EXPECT_EQ(VtableSlot(&VoroAudioFactory::MakeAudioTimer), 3);
}

TEST(AudioInterfaces, BaseFormsRefuseEverything) {
  VoroAudioPlayer player;
  const char pcm[4] = {};
  EXPECT_FALSE(player.LoadPacket(pcm, sizeof(pcm)));
  EXPECT_FALSE(player.SetInputFormat(16000, 1, 16));
  EXPECT_FALSE(player.BelowMaxPreload());
  EXPECT_FALSE(player.AboveMinBuffer());
  EXPECT_FALSE(player.Initialize());
  player.Shutdown();
  EXPECT_FALSE(player.Reset());
  // Starting at -1 proves that the zeros are written by the call.
  int rate = -1, channels = -1, bits = -1;
  player.GetInputFormat(&rate, &channels, &bits);
  EXPECT_EQ(rate, 0);
  EXPECT_EQ(channels, 0);
  EXPECT_EQ(bits, 0);

  VoroAudioTimer timer;
  EXPECT_FALSE(timer.Initialize(20, [](void*) {}, nullptr));
  EXPECT_FALSE(timer.StartTimer());
  EXPECT_FALSE(timer.StopTimer());
}

TEST(AudioInterfaces, LinuxFactoryMakesPosixTimersAndBasePlayers) {
  const VoroAudioFactoryLinux factory;
  auto timer = factory.MakeAudioTimer();
  // The cast gives null for a null pointer as well as for another timer type, so one check covers
  // both.
  EXPECT_NE(dynamic_cast<VoroPOSIXTimer*>(timer.get()), nullptr);
  auto player = factory.MakeAudioPlayer();
  ASSERT_NE(player, nullptr);
  EXPECT_FALSE(player->LoadPacket("ab", 2));
}

// Counts callbacks and lets the test wait for a number of them.
struct TickCounter {
  std::mutex mutex;
  std::condition_variable cv;
  int nTicks = 0;
  std::atomic<bool> bInCallback{false};

  static void OnTick(void* arg) {
    auto* self = static_cast<TickCounter*>(arg);
    self->bInCallback = true;
    // Stretches the callback so that a stop or a destructor has a real chance of arriving in the
    // middle of one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->nTicks;
    }
    // The count is raised before this store, so WaitFor can return while a callback is still
    // running. The check after StopTimer therefore holds only if StopTimer waits for that
    // callback.
    self->bInCallback = false;
    self->cv.notify_all();
  }

  int Ticks() {
    std::lock_guard<std::mutex> lock(mutex);
    return nTicks;
  }

  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate makes a count that was already reached return at once, and spurious wakeups
    // harmless; false means the ten seconds ran out.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return nTicks >= n; });
  }
};

TEST(PosixTimer, LifeCycle) {
  TickCounter counter;  // outlives the timer
  VoroPOSIXTimer timer;
  EXPECT_FALSE(timer.StartTimer()) << "not initialised";
  EXPECT_TRUE(timer.StopTimer()) << "nothing to stop";
  EXPECT_FALSE(timer.Initialize(20, nullptr, nullptr));

  ASSERT_TRUE(timer.Initialize(5, &TickCounter::OnTick, &counter));
  EXPECT_FALSE(timer.Initialize(5, &TickCounter::OnTick, &counter)) << "already created";
  ASSERT_TRUE(timer.StartTimer());
  EXPECT_TRUE(counter.WaitFor(3));
  EXPECT_TRUE(timer.StopTimer());
  EXPECT_FALSE(counter.bInCallback) << "a callback still ran after StopTimer returned";
  EXPECT_FALSE(timer.StartTimer()) << "a stopped timer must be initialised again";

  ASSERT_TRUE(timer.Initialize(5, &TickCounter::OnTick, &counter));
  ASSERT_TRUE(timer.StartTimer());
  // nTicks carries on from the first run, so the target is relative. The timer is left running
  // here for its destructor to end.
  EXPECT_TRUE(counter.WaitFor(counter.Ticks() + 2));
}

TEST(PosixTimer, DestroyedWhileTickingLeavesNoCallbackBehind) {
  TickCounter counter;
  for (int i = 0; i < 20; ++i) {
    VoroPOSIXTimer timer;
    ASSERT_TRUE(timer.Initialize(1, &TickCounter::OnTick, &counter));
    ASSERT_TRUE(timer.StartTimer());
    // Two periods of the 1 ms timer, so that destruction falls among live ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(counter.bInCallback);
}

struct SelfStopper {
  VoroPOSIXTimer timer;
  std::mutex mutex;
  std::condition_variable cv;
  bool bStopped = false;
  bool bResult = false;

  static void OnTick(void* arg) {
    auto* self = static_cast<SelfStopper*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex);
    // A tick arriving after the stop must not call StopTimer again and overwrite bResult.
    if (self->bStopped) return;
    self->bResult = self->timer.StopTimer();
    self->bStopped = true;
    self->cv.notify_all();
  }
};

TEST(PosixTimer, CallbackMayStopItsOwnTimer) {
  SelfStopper stopper;
  ASSERT_TRUE(stopper.timer.Initialize(2, &SelfStopper::OnTick, &stopper));
  ASSERT_TRUE(stopper.timer.StartTimer());
  std::unique_lock<std::mutex> lock(stopper.mutex);
  ASSERT_TRUE(stopper.cv.wait_for(lock, std::chrono::seconds(10), [&] { return stopper.bStopped; }));
  EXPECT_TRUE(stopper.bResult);
}

}  // namespace
