// DebugQueriesFilter: the families an operator named are always sampled
// as important samples.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "agents/queryagent/filter/filter.h"

namespace zq::agents::queryagent::filter::debugqueries {

class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(Time, const EventFacts& event, Result result) override {
    return ids_.contains(event.queryId) ? (result | SAMPLE | IMPORTANT) : result;
  }

 private:
  std::unordered_set<uint64_t> ids_;
};

}  // namespace zq::agents::queryagent::filter::debugqueries
