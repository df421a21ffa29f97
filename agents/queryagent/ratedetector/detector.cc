/*
 * Sums values per bucket of bucketWidth_ seconds; on each bucket change, the closed bucket becomes
 * an average over its seconds that had values.
 */
#include "agents/queryagent/ratedetector/detector.h"

#include <chrono>

namespace zq::agents::queryagent::ratedetector {

namespace {

int64_t UnixSeconds(core::sync::Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Detector::Detector(double threshold, const core::sync::Clock& clock)
    : clock_(&clock), threshold_(threshold), startingTime_(UnixSeconds(clock.Now())) {}

void Detector::Inc(core::sync::Clock::TimePoint t, double value) { Inc(UnixSeconds(t), value); }

void Detector::Inc(int64_t s, double value) {
  if (s / bucketWidth_ != currentTime_ / bucketWidth_) {
    const double old = previousAvgRate_;
    // Judged on the average kept from the bucket before, so the streak lags one bucket behind the
    // bucket now closing.
    if (old >= threshold_) {
      iterationsOverThreshold_ += 1;
    } else {
      iterationsOverThreshold_ = 0;
    }
    previousAvgRate_ = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = previousAvgRate_ - old;
    currentValue_ = 0;
    numSeconds_ = 0;
  }
  currentValue_ += value;
  // Only a later second adds to the count: values at seconds 40, 40 and 41 of one bucket count as
  // two seconds.
  if (currentTime_ < s) numSeconds_ += 1;
  currentTime_ = s;
}

double Detector::Rate() const {
  if (!HighRate() && previousAvgRate_ >= threshold_) return threshold_ - 1;
  return previousAvgRate_;
}

bool Detector::Primed() const {
  const int64_t buckets = (UnixSeconds(clock_->Now()) - startingTime_) / bucketWidth_;
  // From two buckets after construction it is primed only while the streak is zero; from four
  // buckets on, it is always primed.
  return buckets >= 2 && (buckets >= 4 || iterationsOverThreshold_ == 0);
}

}  // namespace zq::agents::queryagent::ratedetector
