/*
 * Only sampled important results are limited; a new minute refills both budgets before any check,
 * and ordinary families are also refused when already sampled this minute.
 */
#include "agents/queryagent/filter/limit/limit.h"

#include <memory>

#include "log/log.h"

namespace zq::agents::queryagent::filter::limit {

LimitFilter::LimitFilter(uint32_t max) : sampled_(max), remaining_(max), auditedRemaining_(max), max_(max) {}

FilterPtr New(int64_t max) {
  if (max <= 0) return std::make_shared<DummyFilter>();
  return std::make_shared<LimitFilter>(static_cast<uint32_t>(max));
}

Result LimitFilter::Check(Time now, const EventFacts& event, Result result) {
  if (!Sample(result) || !Important(result)) return result;
  bool audit = Audit(result);
  uint32_t& budget = audit ? auditedRemaining_ : remaining_;
  uint32_t minute = UnixSeconds(now) / 60;
  if (minute != last_) {
    last_ = minute;
    // The refill comes before the zero test, so the first important sample of each minute always
    // passes the budget check.
    remaining_ = auditedRemaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", event.queryId, event.action);
    return (result & ~SAMPLE) | RATELIMITED;
  }
  if (!audit) {
    // A repeat is refused without spending the budget; only admitted samples decrement it.
    if (sampled_.Lookup(event.queryId) == last_) return (result & ~SAMPLE) | RATELIMITED;
    sampled_.Store(event.queryId, last_);
  }
  --budget;
  return result;
}

}  // namespace zq::agents::queryagent::filter::limit
