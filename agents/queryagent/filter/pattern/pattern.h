// PatternFilter: the operator's whitelist and blacklist of texts that may
// be sampled. The two work independently: a text passes when it matches no
// blacklist and, if there is a whitelist, matches it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "agents/queryagent/filter/filter.h"
#include "re2/re2.h"

namespace zq::agents::queryagent::filter::pattern {

class PatternFilter final : public Filter {
 public:
  PatternFilter(std::unique_ptr<RE2> whitelist, std::unique_ptr<RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  Result Check(Time, const EventFacts& event, Result result) override {
    return CanSample(event.event->Text()) ? result : (result | DROP);
  }
  bool CanSample(std::string_view text) const;

 private:
  std::unique_ptr<RE2> whitelist_;  // may be null
  std::unique_ptr<RE2> blacklist_;  // may be null
};

// Compiles each non-empty pattern, the whitelist first. Errors: "Invalid
// whitelist pattern: " or "Invalid blacklist pattern: " and the compiler's
// message.
absl::StatusOr<std::shared_ptr<PatternFilter>> New(const std::string& whitelist, const std::string& blacklist);

}  // namespace zq::agents::queryagent::filter::pattern
