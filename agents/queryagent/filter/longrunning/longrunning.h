// LongRunningFilter: a statement slower than the threshold is an important
// sample. Durations of exactly 0 or 1000 ns are the placeholders of events
// whose time is unknown, so they mark the event unimportant.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::longrunning {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(Time now, const EventFacts& event, Result result) override;

 private:
  double threshold_;
};

}  // namespace zq::agents::queryagent::filter::longrunning
