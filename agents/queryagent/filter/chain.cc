/*
 * Builds the filter list once, leaving out null and dummy filters in order. Check then threads the
 * result through each filter and stops at the first result with DROP.
 */
#include "agents/queryagent/filter/chain.h"

namespace zq::agents::queryagent::filter {

FilterChain::FilterChain(const std::vector<FilterPtr>& filters) {
  for (const auto& f : filters) {
    if (f != nullptr && !f->IsDummy()) filters_.push_back(f);
  }
}

Result FilterChain::Check(Time now, const EventFacts& event) const {
  Result r = 0;
  for (const auto& f : filters_) {
    r = f->Check(now, event, r);
    if (Drop(r)) break;
  }
  return r;
}

}  // namespace zq::agents::queryagent::filter
