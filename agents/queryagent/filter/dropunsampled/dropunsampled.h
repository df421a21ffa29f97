// DropUnsampledFilter: follows every filter that can choose a sample, so
// an event that no filter chose leaves the chain with DROP.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::dropunsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(Time, const EventFacts&, Result result) override { return Sample(result) ? result : (result | DROP); }
};

}  // namespace zq::agents::queryagent::filter::dropunsampled
