// The main loop's wake-up descriptor: wake-ups from other threads coalesce
// into one pending wake, and none is lost however they fall against the
// loop's drain.
#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <atomic>
#include <thread>

#include "EpollSet.h"

namespace {

class MainLoopWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ep_fd < 0) ep_fd = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep_fd, 0);
    ASSERT_TRUE(OpenMainLoopWake());
  }
  void TearDown() override { CloseMainLoopWake(); }
  // True when the wake descriptor became ready within the wait.
  static bool Woken(int millis) {
    epoll_event ev{};
    return epoll_wait(ep_fd, &ev, 1, millis) == 1 && ev.data.fd == ep_wake_fd;
  }
};

TEST_F(MainLoopWakeTest, ManyWakeUpsAreOneAndTheNextAfterADrainCounts) {
  EXPECT_FALSE(Woken(0));
  for (int i = 0; i < 1000; ++i) WakeMainLoop();
  ASSERT_TRUE(Woken(0));
  DrainMainLoopWake();
  EXPECT_FALSE(Woken(0)) << "one drain takes them all";
  WakeMainLoop();
  EXPECT_TRUE(Woken(0));
  DrainMainLoopWake();
}

// A producer publishes then wakes, as the workers queue relay messages; the
// loop drains, then looks at what was published. Every publication must be
// followed by a wake-up the loop sees, or the loop would sleep on work.
TEST_F(MainLoopWakeTest, NoWakeUpIsLostAgainstTheDrain) {
  constexpr int kPosts = 50000;
  std::atomic<int> posted{0};
  std::thread producer([&] {
    for (int i = 0; i < kPosts; ++i) {
      posted.fetch_add(1);
      WakeMainLoop();
      // Spaced a little, so that wake-ups keep landing inside the drains.
      for (volatile int spin = 0; spin < (i % 7) * 50; ++spin) {
      }
    }
  });
  int seen = 0;
  bool bStalled = false;
  while (seen < kPosts) {
    if (!Woken(2000)) {
      bStalled = true;
      break;
    }
    DrainMainLoopWake();
    seen = posted.load();
  }
  producer.join();
  EXPECT_FALSE(bStalled) << "published " << posted.load() << ", seen " << seen;
}

}  // namespace
