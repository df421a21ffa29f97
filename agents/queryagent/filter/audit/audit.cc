/*
 * Audits any query family whose text once partially matches the compiled RE2 pattern. After that
 * the family stays audited even when later text does not match, and it gives at most one audit
 * sample per Unix second. For example, two events of an audited family at second 100 yield
 * SAMPLE|AUDIT and then AUDIT|RATELIMITED.
 */
#include "agents/queryagent/filter/audit/audit.h"

namespace zq::agents::queryagent::filter::audit {

AuditFilter::AuditFilter(std::unique_ptr<RE2> pattern) : sampled_(kSketchKeys), pattern_(std::move(pattern)) {}

absl::StatusOr<FilterPtr> New(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  // Error logging is switched off in the options, so a bad pattern reaches the caller only through
  // this status.
  if (!re->ok()) return absl::InvalidArgumentError("Invalid audit pattern: " + re->error());
  return std::make_shared<AuditFilter>(std::move(re));
}

Result AuditFilter::Check(Time now, const EventFacts& event, Result result) {
  uint64_t id = event.queryId;
  if (!audited_.contains(id)) {
    // An unaudited family whose text does not match passes through with the incoming result
    // unchanged.
    if (!RE2::PartialMatch(event.event->Text(), *pattern_)) return result;
    audited_.insert(id);
  }
  uint32_t sec = UnixSeconds(now);
  // A stored second below the current one means no audit sample has been taken yet in this second.
  if (sampled_.Lookup(id) < sec) {
    sampled_.Store(id, sec);
    return result | SAMPLE | AUDIT;
  }
  return result | AUDIT | RATELIMITED;
}

}  // namespace zq::agents::queryagent::filter::audit
