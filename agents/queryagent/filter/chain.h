// FilterChain: the ordered filters of the sampling task.
//
// Contract: Check starts from the empty result, hands it through each
// filter in order and stops as soon as DROP is set. Absent (null) and
// dummy filters are left out when the chain is built, keeping the order.
#pragma once

#include <vector>

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter {

class FilterChain {
 public:
  FilterChain() = default;
  explicit FilterChain(const std::vector<FilterPtr>& filters);

  Result Check(Time now, const EventFacts& event) const;
  size_t size() const { return filters_.size(); }
  const std::vector<FilterPtr>& filters() const { return filters_; }

 private:
  std::vector<FilterPtr> filters_;
};

}  // namespace zq::agents::queryagent::filter
