/*
 * Runs scripted sequences of takes and returns against AddressQuota and checks the verdict of each
 * take and the units held at the end. The table test gives every case a new quota, so its steps
 * depend only on the ones before them in the same row. The second test hands back more than it
 * took across a thousand addresses and expects a count of exactly zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AddressQuota.h"

namespace {

using Verdict = AddressQuota::Verdict;

constexpr uint32_t kA = 0x7f000001, kB = 0x7f000002, kC = 0x7f000003;

struct Step {
  bool bTake;  // take, or give back
  uint32_t address;
  Verdict want;  // for a take
};

TEST(AddressQuota, BoundsPerAddressAndInTotal) {
  struct Case {
    const char* name;
    unsigned perAddress, total;
    std::vector<Step> steps;
    // Refused takes and returns of nothing leave this unchanged: in the first case, two takes for
    // kA, one refusal and one take for kB give 3.
    unsigned heldAfter;
  } const kCases[] = {
      {"second address unaffected by a full first",
       2, 10,
       {{true, kA, Verdict::kTaken}, {true, kA, Verdict::kTaken}, {true, kA, Verdict::kAddressFull},
        {true, kB, Verdict::kTaken}},
       3},
      {"a unit given back is free again",
       1, 10,
       {{true, kA, Verdict::kTaken}, {true, kA, Verdict::kAddressFull}, {false, kA, Verdict::kTaken},
        {true, kA, Verdict::kTaken}},
       1},
      {"total full before any address is",
       2, 3,
       {{true, kA, Verdict::kTaken}, {true, kB, Verdict::kTaken}, {true, kC, Verdict::kTaken},
        {true, kC, Verdict::kTotalFull}, {false, kB, Verdict::kTaken}, {true, kC, Verdict::kTaken}},
       3},
      {"giving back what was never taken changes nothing",
       1, 1,
       {{false, kA, Verdict::kTaken}, {true, kB, Verdict::kTaken}, {false, kA, Verdict::kTaken},
        {true, kA, Verdict::kTotalFull}},
       1},
      {"zero bounds bound nothing",
       0, 0,
       {{true, kA, Verdict::kTaken}, {true, kA, Verdict::kTaken}, {true, kA, Verdict::kTaken}},
       3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AddressQuota q(c.perAddress, c.total);
    for (const Step& s : c.steps) {
      if (s.bTake) {
        EXPECT_EQ(q.TryTake(s.address), s.want);
      } else {
        q.Give(s.address);
      }
    }
    EXPECT_EQ(q.Held(), c.heldAfter);
  }
}

TEST(AddressQuota, EveryUnitGivenBackLeavesNothingHeld) {
  // A total of zero sets no overall bound, so 2000 units can be out at once.
  AddressQuota q(3, 0);
  for (uint32_t a = 1; a <= 1000; ++a) {
    ASSERT_EQ(q.TryTake(a), Verdict::kTaken);
    ASSERT_EQ(q.TryTake(a), Verdict::kTaken);
  }
  EXPECT_EQ(q.Held(), 2000u);
  for (uint32_t a = 1; a <= 1000; ++a) {
    q.Give(a);
    q.Give(a);
    // One return more than was taken; it must not lower the total, which still counts the units of
    // later addresses.
    q.Give(a);
  }
  EXPECT_EQ(q.Held(), 0u);
  EXPECT_EQ(q.HeldBy(7), 0u);
}

}  // namespace
