// Exponentially weighted moving averages.
//
// Contract:
// - SimpleEWMA: a fixed decay of 2/31 (an age of 30 samples). Its first
//   non-zero sample becomes its value at once.
// - VariableEWMA(decay): warms up first. Value() is 0 until ten samples have
//   been added; the eleventh sample starts the average from the mean of the
//   first ten, blended with that sample, and every later sample blends in
//   with weight `decay`.
// - NewMovingAverage(age): a SimpleEWMA for an age of exactly 30, otherwise a
//   VariableEWMA with decay 2/(age + 1).
// - Not thread-safe: each average belongs to one task.
#pragma once

#include <cstdint>
#include <memory>

namespace zq::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double x) = 0;
  virtual double Value() const = 0;
};

class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  void Set(double x) override { value_ = x; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  // Sets the value and ends the warm-up.
  void Set(double x) override;
  double Value() const override;

 private:
  static constexpr uint8_t kWarmupSamples = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace zq::ewma
