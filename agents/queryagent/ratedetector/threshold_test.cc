/*
 * Tests the clamping conversion at its edges, and the threshold check's accepted values, rejected
 * values and exact error text.
 */
#include "agents/queryagent/ratedetector/threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zq::agents::queryagent::ratedetector {
namespace {

TEST(ThresholdTest, UnsignedPartClamps) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    uint64_t want;
  };
  // The cases straddle each clamp boundary: -0.0 and values below 1 truncate to 0, and 1e15 + 0.5
  // is exactly representable, so only the half is dropped. The largest double below 2^64 must pass
  // through unclamped.
  const Case cases[] = {
      {std::nan(""), 0},
      {-inf, 0},
      {-1e300, 0},
      {-0.5, 0},
      {-0.0, 0},
      {0, 0},
      {0.999, 0},
      {10, 10},
      {10.9, 10},
      {1e15 + 0.5, 1'000'000'000'000'000},
      {18446744073709549568.0, 18446744073709549568ULL},  // the largest double below 2^64
      {18446744073709551616.0, UINT64_MAX},               // 2^64
      {1e300, UINT64_MAX},
      {inf, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(UnsignedPart(c.v), c.want) << c.v;
}

TEST(ThresholdTest, CheckThreshold) {
  EXPECT_EQ(CheckThreshold("max-avg-digest-rate", 10), std::nullopt);
  EXPECT_EQ(CheckThreshold("max-avg-digest-rate", 0), std::nullopt);
  EXPECT_EQ(CheckThreshold("max-avg-digest-rate", -1),
            "max-avg-digest-rate: -1 is not a rate (a finite number, 0 or more)");
  // Only the negative case pins the full message; NaN and infinity need only be rejected.
  EXPECT_NE(CheckThreshold("max-avg-digest-rate", std::nan("")), std::nullopt);
  EXPECT_NE(CheckThreshold("max-avg-digest-rate", std::numeric_limits<double>::infinity()), std::nullopt);
}

}  // namespace
}  // namespace zq::agents::queryagent::ratedetector
