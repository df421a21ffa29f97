// Detector: a bucketed average-rate detector. Units are added at times;
// every 90-second bucket closes into the average of units per *active*
// second (seconds with at least one Inc), and a rate counts as high once
// three bucket closings in a row found the previous average at or above
// the threshold while the last average is not much below the one before.
//
// A bucket closes only when an Inc falls into a later bucket, so the
// detector follows the stream it is fed rather than the wall clock; only
// Primed reads the clock. The first Inc closes an empty bucket (average 0).
//
// Not thread-safe; each detector belongs to one task.
#pragma once

#include <cstdint>

#include "core/sync/clock.h"

namespace zq::agents::queryagent::ratedetector {

class Detector {
 public:
  static constexpr int64_t kBucketWidth = 90;  // seconds

  // Starting time = clock.Now(); the clock must outlive the detector.
  explicit Detector(double threshold, const core::sync::Clock& clock = core::sync::SystemClock());

  void Inc(core::sync::Clock::TimePoint t, double value);
  void Inc(int64_t unixSeconds, double value);

  bool HighRate() const { return iterationsOverThreshold_ > 2 && decay_ > -0.5; }
  double RealRate() const { return previousAvgRate_; }
  // The previous average, reported below the threshold (threshold - 1)
  // until HighRate holds.
  double Rate() const;
  // At least two whole buckets since the start, and either four or no
  // closing over the threshold yet.
  bool Primed() const;

  double threshold() const { return threshold_; }
  int64_t startingTime() const { return startingTime_; }
  int64_t currentTime() const { return currentTime_; }
  double currentValue() const { return currentValue_; }
  double numSeconds() const { return numSeconds_; }
  double previousAvgRate() const { return previousAvgRate_; }
  double decay() const { return decay_; }
  int64_t iterationsOverThreshold() const { return iterationsOverThreshold_; }

 private:
  const core::sync::Clock* clock_;
  double threshold_;
  int64_t bucketWidth_ = kBucketWidth;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
};

inline Detector New(double threshold, const core::sync::Clock& clock = core::sync::SystemClock()) {
  return Detector(threshold, clock);
}

}  // namespace zq::agents::queryagent::ratedetector
