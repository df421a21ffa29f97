/*
 * Tests the prime list, the row lengths and capacities built from it, and the size limit. The
 * cases cover starts at or below 2, even starts, zero and negative counts, and the table end at
 * 1,498,112. They also check agreement with plain trial division, the construction fault and the
 * option error text.
 */
#include "core/stats/sketch/primes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/stats/sketch/rows.h"
#include "core/stats/sketch/set.h"
#include "process/fault.h"

namespace zq::core::stats::sketch {
namespace {

using lastseen::GetPrimesFrom;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Tries every divisor from 2, as the reference that the list is checked against.
bool IsPrime(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

TEST(PrimesTest, GetPrimesFrom) {
  struct Case {
    int64_t start, n;
    std::vector<uint32_t> want;
  };
  // The even start 14 moves to 15. The start 1497985 ends in 5, so the list begins at 1497997, and
  // only six primes lie before the table end.
  const Case cases[] = {
      {0, 3, {2, 3, 5}},
      {-50, 2, {2, 3}},
      {2, 1, {2}},
      {3, 3, {3, 5, 7}},
      {14, 2, {17, 19}},
      {17, 1, {17}},
      {5, 0, {}},
      {5, -1, {}},
      {1498112, 7, {}},
      {1498111, 7, {}},
      {1497983, 7, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {1497985, 7, {1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},  // the table ends
  };
  for (const auto& c : cases) {
    EXPECT_THAT(GetPrimesFrom(c.start, c.n), ElementsAreArray(c.want)) << c.start << " " << c.n;
  }
}

TEST(PrimesTest, TableAgreesWithTrialDivision) {
  auto primes = GetPrimesFrom(0, 2000);
  ASSERT_EQ(primes.size(), 2000u);
  uint32_t want = 0;
  for (uint32_t p : primes) {
    // want steps through every integer up to the next prime, so a prime the list skipped would
    // show as a mismatch.
    do ++want;
    while (!IsPrime(want));
    ASSERT_EQ(p, want);
  }
  // Consecutive primes near the end of the range, none left out.
  want = 1'400'000 - 1;
  // Near this end of the range, trial division needs divisors above 1,100.
  for (uint32_t p : GetPrimesFrom(1'400'000, 50)) {
    do ++want;
    while (!IsPrime(want));
    ASSERT_EQ(p, want);
  }
}

TEST(SketchSizeTest, RowLengthsAndCapacity) {
  // ceil(128 * 10 / 7) = ceil(182.86) = 183, and the first seven primes from 183 are 191 through
  // 227.
  EXPECT_THAT(*RowLengths(128), ElementsAre(191, 193, 197, 199, 211, 223, 227));
  auto rows = *RowLengths(7500);
  EXPECT_EQ(rows.front(), 10723u);
  EXPECT_EQ(rows.back(), 10781u);
  // Capacity is (10723 * 7 + 9) / 10 = 7507, and for size 128 it is (191 * 7 + 9) / 10 = 134.
  EXPECT_EQ(set::Sketch(7500).capacity(), 7507u);
  EXPECT_EQ(set::Sketch(128).capacity(), 134u);
  // Every size of 0 or less, down to the int64 minimum, starts at 2.
  EXPECT_THAT(*RowLengths(0), ElementsAre(2, 3, 5, 7, 11, 13, 17));
  EXPECT_THAT(*RowLengths(-5), ElementsAre(2, 3, 5, 7, 11, 13, 17));
  EXPECT_THAT(*RowLengths(std::numeric_limits<int64_t>::min()), ElementsAre(2, 3, 5, 7, 11, 13, 17));
  EXPECT_TRUE(RowLengths(kMaxSketchSize));
  EXPECT_FALSE(RowLengths(kMaxSketchSize + 1));
  // The int64 maximum is refused by the kMaxSketchSize check before any arithmetic is done.
  EXPECT_FALSE(RowLengths(std::numeric_limits<int64_t>::max()));
}

TEST(SketchSizeTest, UnsupportedSizeIsAFaultAtConstruction) {
  try {
    // 1,048,589 is one above kMaxSketchSize.
    set::Sketch s(1'048'589);
    FAIL() << "built";
  } catch (const process::Fault& f) {
    EXPECT_EQ(f.text(), "NewSketch unsupported size");
  }
  EXPECT_NO_THROW(set::Sketch(1'048'588));
}

// The options that size sketches are checked where they are parsed, so the
// fault above is never reached at run time.
TEST(SketchSizeTest, CheckSketchSizeForOptions) {
  EXPECT_EQ(CheckSketchSize("max-tag-slots", 1'000'000), std::nullopt);
  EXPECT_EQ(CheckSketchSize("max-tag-slots", 1'048'588), std::nullopt);
  EXPECT_EQ(CheckSketchSize("max-sample-slots", 0), std::nullopt);
  EXPECT_EQ(CheckSketchSize("max-tag-slots", 1'048'589),
            "max-tag-slots: 1048589 is above the largest supported size 1048588");
}

}  // namespace
}  // namespace zq::core::stats::sketch
