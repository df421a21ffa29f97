#include "agents/queryagent/tagrate/detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "core/stats/sketch/rows.h"
#include "process/fault.h"

namespace zq::agents::queryagent::tagrate {
namespace {

constexpr uint32_t kT0 = 1'700'000'010;  // a bucket boundary

TEST(TagRateDetectorTest, PairCountsOncePerWindow) {
  // The open bucket's value shows the units counted.
  Detector d(7500, 60, 10);
  d.AddTag("app", "billing", kT0);  // new (this first Inc closes an empty bucket)
  EXPECT_EQ(d.rateDetector().currentValue(), 1);
  d.AddTag("app", "billing", kT0 + 30);  // seen 30 s ago
  d.AddTag("app", "billing", kT0 + 89);  // 59 s after the last time
  EXPECT_EQ(d.rateDetector().currentValue(), 1);
  d.AddTag("app", "shipping", kT0 + 10);  // another value
  EXPECT_EQ(d.rateDetector().currentValue(), 2);
  d.AddTag("app", "shipping", kT0 + 70);  // stored as kT0 + 89 (times never go back)
  EXPECT_EQ(d.rateDetector().currentValue(), 2);
  d.AddTag("db", "orders", kT0 + 1);  // new, stored as kT0 + 89 too
  EXPECT_EQ(d.rateDetector().currentValue(), 3);
  // 59 s later, in the next bucket: not new, and without an Inc the bucket
  // does not close.
  d.AddTag("db", "orders", kT0 + 89 + 59);
  EXPECT_EQ(d.rateDetector().currentValue(), 3);
  // Exactly 60 s after the last time: new again; this Inc closes the bucket.
  d.AddTag("db", "orders", kT0 + 89 + 59 + 60);
  EXPECT_EQ(d.rateDetector().currentValue(), 1);
  // 3 units in 2 active seconds: the Inc at +1 came after the one at +10.
  EXPECT_EQ(d.RealRate(), 1.5);
  // The key is the bytes name "=" value.
  d.AddTag("x=", "y", kT0 + 89 + 59 + 60);
  d.AddTag("x", "=y", kT0 + 89 + 59 + 60);
  EXPECT_EQ(d.rateDetector().currentValue(), 2);
}

TEST(TagRateDetectorTest, SketchSizedForTwoWindowsAtTheThreshold) {
  EXPECT_EQ(SketchSizeFor(7500, 60, 10), 7500);
  EXPECT_EQ(SketchSizeFor(100, 60, 10), 1200);
  EXPECT_EQ(SketchSizeFor(100, 60, 10.99), 1318);
  EXPECT_EQ(SketchSizeFor(100, 60, -5), 100);          // a negative rate sizes nothing
  EXPECT_EQ(SketchSizeFor(100, 60, std::nan("")), 100);
  EXPECT_EQ(SketchSizeFor(100, 60, 1e300), std::numeric_limits<int64_t>::max());
  Detector d(100, 60, 10);
  EXPECT_EQ(d.sketch().rows().lengths()[0], 1721u);  // first prime from ceil(1200 * 10 / 7) = 1715
}

// The settings that would make the sketch fault are refused before any
// detector is built.
TEST(TagRateDetectorTest, CheckSettingsRefusesUnbuildableSketches) {
  EXPECT_EQ(CheckSettings(7500, 60, 10), std::nullopt);
  EXPECT_EQ(CheckSettings(1'048'588, 60, 10), std::nullopt);
  EXPECT_EQ(CheckSettings(1'048'589, 60, 10),
            "max-sample-slots: 1048589 is above the largest supported size 1048588");
  // 2 x 8738.24 x 60 = 1048588.8: still buildable; one more unit is not.
  EXPECT_EQ(CheckSettings(7500, 60, 8738.24), std::nullopt);
  EXPECT_NE(CheckSettings(7500, 60, 8738.25), std::nullopt);
  EXPECT_NE(CheckSettings(7500, 60, -1), std::nullopt);
  EXPECT_NE(CheckSettings(7500, 60, std::nan("")), std::nullopt);
  EXPECT_THROW(Detector(7500, 60, 1e7), process::Fault);
}

TEST(TagRateDetectorTest, HighRateOfNewPairs) {
  core::sync::ManualClock clock{core::sync::Clock::TimePoint(std::chrono::seconds(kT0))};
  Detector d(7500, 60, 2, clock);
  int serial = 0;
  // Five buckets, each with 10 active seconds of 4 new values a second.
  for (int k = 0; k < 5; ++k) {
    for (int s = 0; s < 10; ++s) {
      for (int i = 0; i < 4; ++i) d.AddTag("req", std::to_string(serial++), kT0 + 90 * k + s);
    }
  }
  EXPECT_EQ(d.RealRate(), 4);
  EXPECT_TRUE(d.HighRate());
  EXPECT_FALSE(d.Primed());  // the clock has not moved
  clock.Advance(std::chrono::seconds(4 * 90));
  EXPECT_TRUE(d.Primed());
}

}  // namespace
}  // namespace zq::agents::queryagent::tagrate
