// ProbabilityFilter: samples a family with probability elapsed / interval,
// elapsed being the seconds since the family last came through this filter,
// so every family is sampled at least about once an interval; at most five
// samples a second come from here.
#pragma once

#include <cstdint>
#include <functional>
#include <random>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32.h"

namespace zq::agents::queryagent::filter::probability {

inline constexpr uint32_t kSamplesPerSecond = 5;

class ProbabilityFilter final : public Filter {
 public:
  // `uniform` draws from [0, 1); tests give a fixed one.
  ProbabilityFilter(double sampleInterval, int64_t slots, std::function<double()> uniform = {});
  Result Check(Time now, const Event& event, Result result) override;

 private:
  double sampleInterval_;
  core::stats::sketch::lastseen32::Sketch sketch_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  std::function<double()> uniform_;
  std::mt19937_64 rng_;
};

}  // namespace zq::agents::queryagent::filter::probability
