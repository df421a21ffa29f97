// EligibleFilter: only statements and executions that are not cursor
// fetches can be sampled; samples of the agent's own explain requests
// (tag zqopts=sampleexplain) never are; empty texts are unimportant.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(Time now, const EventFacts& event, Result result) override;
};

}  // namespace zq::agents::queryagent::filter::eligible
