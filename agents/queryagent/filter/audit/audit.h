// AuditFilter: families whose text matched the audit pattern once are
// audited for good and give at most one audit sample a second.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>

#include "absl/status/statusor.h"
#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32.h"
#include "re2/re2.h"

namespace zq::agents::queryagent::filter::audit {

inline constexpr int64_t kSketchKeys = 128;

class AuditFilter final : public Filter {
 public:
  explicit AuditFilter(std::unique_ptr<RE2> pattern);
  Result Check(Time now, const EventFacts& event, Result result) override;

 private:
  core::stats::sketch::lastseen32::Sketch sampled_;  // second of the last audit sample
  std::unordered_set<uint64_t> audited_;
  std::unique_ptr<RE2> pattern_;
};

// Errors: "Invalid audit pattern: " followed by the compiler's message.
absl::StatusOr<FilterPtr> New(const std::string& pattern);

}  // namespace zq::agents::queryagent::filter::audit
