#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <vector>

#include "AudioConfirmWatchdog.h"

using VoroAPI::AudioConfirmWatchdog;

namespace {

// Sends 50 frames a second on program 0 for the given time, the relay
// confirming every confirmEvery seconds (0: never); returns the frame
// numbers (from 0) at which a re-registration was due.
std::vector<int> SendFrames(int seconds, int confirmEvery) {
  const std::time_t start = 1000000;
  AudioConfirmWatchdog dog(start);
  std::vector<int> due;
  uint32_t sent = 0;
  for (int frame = 0; frame < seconds * 50; ++frame) {
    const std::time_t now = start + frame / 50;
    ++sent;
    if (dog.CheckAfterSend(0, sent, now)) due.push_back(frame);
    if (confirmEvery > 0 && frame % (50 * confirmEvery) == 0) dog.OnConfirmed(0, sent, now);
  }
  return due;
}

}  // namespace

TEST(AudioConfirmWatchdog, ReRegistersOnlyWhileUnconfirmed) {
  EXPECT_TRUE(SendFrames(120, 1).empty());
  EXPECT_TRUE(SendFrames(120, 10).empty());
  // Unconfirmed: first once more than 15 s passed (second 16 starts at frame
  // 800, past 750 packets), then every 16 s.
  EXPECT_EQ(SendFrames(60, 0), (std::vector<int>{800, 1600, 2400}));
}

TEST(AudioConfirmWatchdog, NeedsBothTimeAndPackets) {
  const std::time_t start = 5000;
  AudioConfirmWatchdog dog(start);
  // Time passed but few packets: a program that barely sends is left alone.
  EXPECT_FALSE(dog.CheckAfterSend(1, 750, start + 100));
  // Many packets but not enough time.
  EXPECT_FALSE(dog.CheckAfterSend(2, 100000, start + 15));
  EXPECT_TRUE(dog.CheckAfterSend(2, 100000, start + 16));
  // Only the time restarted: the count of the last confirmation stays.
  EXPECT_EQ(dog.LastConfirm(2), start + 16);
  EXPECT_EQ(dog.LastConfirmedCount(2), 0u);
  EXPECT_FALSE(dog.CheckAfterSend(6, 100000, start + 100));
}

TEST(AudioConfirmWatchdog, CountWrapsAndResetAll) {
  const std::time_t start = 5000;
  AudioConfirmWatchdog dog(start);
  dog.OnConfirmed(3, 0xFFFFFF00u, start);
  // 0x100 + 700 packets after the wrap: 956 unconfirmed.
  EXPECT_TRUE(dog.CheckAfterSend(3, 700, start + 20));
  dog.OnConfirmed(7, 5, start + 30);  // ignored
  std::array<uint32_t, 6> counts{10, 20, 30, 40, 50, 60};
  dog.ResetAll(counts, start + 40);
  for (unsigned p = 0; p < 6; ++p) {
    EXPECT_EQ(dog.LastConfirm(p), start + 40);
    EXPECT_EQ(dog.LastConfirmedCount(p), counts[p]);
  }
}
