/*
 * Implements the two moving averages and the factory that picks between them by age. Each Add
 * folds one sample into the stored value; Set overwrites that value, and the variable average also
 * ends its warm-up there.
 */
#include "ewma/ewma.h"

namespace zq::ewma {
namespace {

constexpr double kSimpleAge = 30;
// 2 / 31, about 0.0645, is the weight each new sample gets.
constexpr double kSimpleDecay = 2 / (kSimpleAge + 1);

}  // namespace

void SimpleEWMA::Add(double x) {
  // A value of exactly 0, from no samples or from Set(0), makes the next sample the value
  // outright.
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += x;
    return;
  }
  // Runs once: count_ stays at 11 from then on, so the sum of ten samples is divided only once.
  if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    value_ /= kWarmupSamples;
  }
  value_ = value_ * (1 - decay_) + x * decay_;
}

void VariableEWMA::Set(double x) {
  value_ = x;
  // Skipping the warm-up keeps the set value from being treated as a sum and divided by ten later.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

// During warm-up value_ holds a running sum, so it is hidden.
double VariableEWMA::Value() const { return count_ > kWarmupSamples ? value_ : 0; }

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kSimpleAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace zq::ewma
