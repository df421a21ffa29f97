// ProbabilityFilter: samples a family with probability elapsed / interval,
// elapsed being the seconds since the family last came through this filter,
// so every family is sampled at least about once an interval; at most five
// samples a second come from here.
#pragma once

#include <array>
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
  Result Check(Time now, const EventFacts& event, Result result) override;

 private:
  // Families whose sketch answer is known to be the current second, so a
  // repeat within the second (nearly every statement) skips the seven-row
  // lookup. It holds because every store within one second stores that
  // second: once a family's smallest cell is the second, it stays so until
  // the second changes, which forgets them all (also when the clock steps
  // back, after which stores may lower the cells).
  struct SeenThisSecond {
    uint64_t id = 0;
    uint64_t generation = 0;  // valid while equal to generation_
  };
  static constexpr size_t kSeenThisSecond = 64;  // a power of two
  SeenThisSecond& SeenSlot(uint64_t id) { return seen_[(id * 0x9e3779b97f4a7c15ull) >> 58]; }

  double sampleInterval_;
  core::stats::sketch::lastseen32::Sketch sketch_;
  std::array<SeenThisSecond, kSeenThisSecond> seen_{};
  uint64_t generation_ = 1;
  uint32_t generationSecond_ = 0;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  std::function<double()> uniform_;
  std::mt19937_64 rng_;
};

}  // namespace zq::agents::queryagent::filter::probability
