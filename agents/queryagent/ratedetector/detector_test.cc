#include "agents/queryagent/ratedetector/detector.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zq::agents::queryagent::ratedetector {
namespace {

using std::chrono::seconds;

// Bucket-aligned start, so "bucket k" is [base + 90k, base + 90k + 90).
constexpr int64_t kBase = 1'700'000'010;  // a multiple of 90
static_assert(kBase % Detector::kBucketWidth == 0);

// Feeds `perSecond` units in each of `activeSeconds` seconds of bucket k.
void FillBucket(Detector& d, int k, int activeSeconds, double perSecond) {
  for (int i = 0; i < activeSeconds; ++i) d.Inc(kBase + 90 * k + i, perSecond);
}

TEST(RateDetectorTest, AverageIsPerActiveSecond) {
  Detector d(10);
  FillBucket(d, 0, 10, 1);
  d.Inc(kBase + 90, 1);  // closes bucket 0
  EXPECT_EQ(d.previousAvgRate(), 1.0);
  EXPECT_EQ(d.numSeconds(), 1);
  EXPECT_EQ(d.currentValue(), 1);
}

TEST(RateDetectorTest, FirstIncClosesAnEmptyBucket) {
  Detector d(10);
  d.Inc(kBase, 5);
  EXPECT_EQ(d.previousAvgRate(), 0);
  EXPECT_EQ(d.decay(), 0);
  EXPECT_EQ(d.iterationsOverThreshold(), 0);
  EXPECT_EQ(d.currentTime(), kBase);
}

TEST(RateDetectorTest, SameSecondCountsOnce) {
  Detector d(10);
  d.Inc(kBase + 1, 3);
  d.Inc(kBase + 1, 3);
  d.Inc(kBase + 2, 3);
  d.Inc(kBase + 1, 3);  // back in time: no new active second
  EXPECT_EQ(d.numSeconds(), 2);
  EXPECT_EQ(d.currentValue(), 12);
}

TEST(RateDetectorTest, HighRateAfterThreeClosingsOverThreshold) {
  struct Case {
    const char* name;
    double fourthBucketRate;
    bool wantHigh;
  };
  const Case cases[] = {
      {"steady_at_twice_threshold", 20, true},
      {"slightly_lower_last_bucket", 19.6, true},  // decay -0.4
      {"far_lower_last_bucket", 1, false},         // decay -19
  };
  for (const auto& c : cases) {
    Detector d(10);
    for (int k = 0; k < 3; ++k) FillBucket(d, k, 5, 20);
    FillBucket(d, 3, 5, c.fourthBucketRate);
    EXPECT_EQ(d.iterationsOverThreshold(), 2) << c.name;
    EXPECT_FALSE(d.HighRate()) << c.name;
    EXPECT_EQ(d.Rate(), 9) << c.name;        // above the threshold, reported as threshold - 1
    EXPECT_EQ(d.RealRate(), 20) << c.name;
    d.Inc(kBase + 90 * 4, 0);  // the fourth bucket closes
    EXPECT_EQ(d.iterationsOverThreshold(), 3) << c.name;
    EXPECT_EQ(d.HighRate(), c.wantHigh) << c.name;
    EXPECT_EQ(d.Rate(), c.wantHigh ? c.fourthBucketRate : c.fourthBucketRate >= 10 ? 9 : c.fourthBucketRate)
        << c.name;
  }
}

TEST(RateDetectorTest, BelowThresholdResetsTheRun) {
  Detector d(10);
  for (int k = 0; k < 3; ++k) FillBucket(d, k, 5, 20);
  FillBucket(d, 3, 5, 5);
  FillBucket(d, 4, 5, 20);  // closing bucket 3 (20 before it): 3 in a row
  EXPECT_EQ(d.iterationsOverThreshold(), 3);
  d.Inc(kBase + 90 * 5, 0);  // closing bucket 4: the previous average was 5
  EXPECT_EQ(d.iterationsOverThreshold(), 0);
  EXPECT_FALSE(d.HighRate());
  // An empty bucket in between averages 0.
  d.Inc(kBase + 90 * 7, 0);
  EXPECT_EQ(d.previousAvgRate(), 0);
}

TEST(RateDetectorTest, PrimedAfterTwoBuckets) {
  core::sync::ManualClock clock{core::sync::Clock::TimePoint(seconds(kBase))};
  Detector d(10, clock);
  EXPECT_EQ(d.startingTime(), kBase);
  clock.Advance(seconds(179));
  EXPECT_FALSE(d.Primed());
  clock.Advance(seconds(1));
  EXPECT_TRUE(d.Primed());

  // With closings over the threshold it takes four buckets.
  Detector busy(10, clock);  // starts at kBase + 180
  for (int k = 2; k < 5; ++k) FillBucket(busy, k, 5, 20);
  ASSERT_GT(busy.iterationsOverThreshold(), 0);
  clock.Advance(seconds(180));
  EXPECT_FALSE(busy.Primed());
  clock.Advance(seconds(179));
  EXPECT_FALSE(busy.Primed());
  clock.Advance(seconds(1));
  EXPECT_TRUE(busy.Primed());
}

TEST(RateDetectorTest, IncTakesClockTimes) {
  Detector d(10);
  d.Inc(core::sync::Clock::TimePoint(seconds(kBase) + std::chrono::milliseconds(999)), 1);
  EXPECT_EQ(d.currentTime(), kBase);
}

}  // namespace
}  // namespace zq::agents::queryagent::ratedetector
