// LimitFilter: per-minute budgets of important samples, one for audit
// samples and one for the rest, and at most one ordinary important sample
// per family and minute.
#pragma once

#include <cstdint>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32.h"

namespace zq::agents::queryagent::filter::limit {

class LimitFilter final : public Filter {
 public:
  // Use New: it gives a DummyFilter for a max of 0 or less.
  explicit LimitFilter(uint32_t max);
  Result Check(Time now, const EventFacts& event, Result result) override;

 private:
  core::stats::sketch::lastseen32::Sketch sampled_;  // minute a family was last sampled
  uint32_t last_ = 0;                                 // the current minute
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

FilterPtr New(int64_t max);

}  // namespace zq::agents::queryagent::filter::limit
