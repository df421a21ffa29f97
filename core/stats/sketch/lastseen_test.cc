/*
 * Tests both last-seen sketches. Most cases use size 0, whose rows are 2, 3, 5, 7, 11, 13 and 17
 * long, so keys collide often. The cases are a twenty-key golden trace, the clamping of times that
 * go back, and the answers under full collision.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/stats/sketch/lastseen32.h"
#include "core/stats/sketch/lastseen32p.h"
#include "core/stats/sketch/trace_keys.h"

namespace zq::core::stats::sketch {
namespace {

using testing::TraceKeys;

TEST(LastSeen32pTest, GoldenTraceOnTheSmallestRows) {
  // The times 3, 2 and 29 go back, so those calls store the newest time so far (5, 9, 31). The
  // first 0 is stored as 1.
  const uint32_t times[] = {0, 5, 5, 3, 9, 9, 2, 20, 21, 21, 30, 31, 29, 40, 41, 41, 50, 50, 51, 60};
  const std::vector<lastseen32p::Seen> want = {
      {0, kNeverSeen},  {0, kNeverSeen},       {0, kNeverSeen},  {0, kNeverSeen},  {0, kNeverSeen},
      {5, kDefinitelySeen}, {0, kNeverSeen},   {0, kNeverSeen},  {0, kNeverSeen},  {0, kNeverSeen},
      {20, kDefinitelySeen}, {0, kNeverSeen},  {0, kNeverSeen},  {5, kPerhapsSeen}, {9, kPerhapsSeen},
      {31, kDefinitelySeen}, {0, kNeverSeen},  {0, kNeverSeen},  {0, kNeverSeen},  {21, kPerhapsSeen},
  };
  lastseen32p::Sketch s(0);
  auto keys = TraceKeys(20);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(s.LookupAndUpdate(keys[i], times[i]), want[i]) << i;
  }
  // The trace has 14 kNeverSeen answers and 3 kPerhapsSeen ones, so usedUpper is 14 + 3.
  EXPECT_EQ(s.usedLower(), 14u);
  EXPECT_EQ(s.usedUpper(), 17u);
  EXPECT_EQ(s.firstValue(), 1u);
  EXPECT_EQ(s.lastValue(), 60u);
}

TEST(LastSeen32pTest, TimesNeverGoBackwards) {
  lastseen32p::Sketch s(128);
  EXPECT_EQ(s.LookupAndUpdate(1, 0), (lastseen32p::Seen{0, kNeverSeen}));  // a first 0 is stored as 1
  EXPECT_EQ(s.LookupAndUpdate(1, 100), (lastseen32p::Seen{1, kDefinitelySeen}));
  EXPECT_EQ(s.LookupAndUpdate(2, 50), (lastseen32p::Seen{0, kNeverSeen}));  // stores 100, not 50
  EXPECT_EQ(s.LookupAndUpdate(2, 101), (lastseen32p::Seen{100, kDefinitelySeen}));
  EXPECT_EQ(s.lastValue(), 101u);
  EXPECT_EQ(s.firstValue(), 1u);
}

TEST(LastSeen32pTest, PerhapsSeenAnswersTheOldestCollision) {
  // 510510 is the product of the seven row lengths, so 1 + 510510 lands in key 1's cell in every
  // row, but its low half is different.
  lastseen32p::Sketch s(0);
  s.LookupAndUpdate(1, 10);
  // Same residues in every row as key 1, another low half.
  EXPECT_EQ(s.LookupAndUpdate(1 + 510510, 20), (lastseen32p::Seen{10, kPerhapsSeen}));
  // Key 1's mark has been overwritten in every row by the other key at time 20, so key 1 is only
  // perhaps seen, and the answer carries that time.
  EXPECT_EQ(s.LookupAndUpdate(1, 30), (lastseen32p::Seen{20, kPerhapsSeen}));
}

TEST(LastSeen32Test, SmallestCellOrZero) {
  lastseen32::Sketch s(0);
  EXPECT_EQ(s.Lookup(5), 0u);
  s.Store(5, 1000);
  EXPECT_EQ(s.Lookup(5), 1000u);
  // This plain sketch keeps no mark, so key 5 reads the colliding key's 2000.
  s.Store(5 + 510510, 2000);  // overwrites every cell of 5
  EXPECT_EQ(s.Lookup(5), 2000u);
  // Lookup answers the smallest of 5's cells, so the 500 in the shared cells makes 5 look older.
  s.Store(7, 500);  // shares some cells with 5 (7 mod 2 == 5 mod 2, ...)
  EXPECT_EQ(s.Lookup(5), 500u);
  EXPECT_EQ(s.Lookup(1 << 20), 0u);  // one of its cells is still empty
}

}  // namespace
}  // namespace zq::core::stats::sketch
