/*
 * Compiles each non-empty pattern into an RE2 and checks texts by unanchored partial match; a null
 * regex stands for no list.
 */
#include "agents/queryagent/filter/pattern/pattern.h"

namespace zq::agents::queryagent::filter::pattern {

namespace {

absl::StatusOr<std::unique_ptr<RE2>> Compile(const std::string& text, std::string_view what) {
  // An empty pattern yields an ok null pointer, not an error.
  if (text.empty()) return std::unique_ptr<RE2>();
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(text, opts);
  if (!re->ok()) return absl::InvalidArgumentError("Invalid " + std::string(what) + " pattern: " + re->error());
  return re;
}

}  // namespace

bool PatternFilter::CanSample(std::string_view text) const {
  // A blacklist hit refuses even a whitelist match: "select * from users" fails under whitelist
  // "^select" and blacklist "users".
  if (blacklist_ != nullptr && RE2::PartialMatch(text, *blacklist_)) return false;
  return whitelist_ == nullptr || RE2::PartialMatch(text, *whitelist_);
}

absl::StatusOr<std::shared_ptr<PatternFilter>> New(const std::string& whitelist, const std::string& blacklist) {
  auto w = Compile(whitelist, "whitelist");
  if (!w.ok()) return w.status();
  auto b = Compile(blacklist, "blacklist");
  if (!b.ok()) return b.status();
  return std::make_shared<PatternFilter>(std::move(*w), std::move(*b));
}

}  // namespace zq::agents::queryagent::filter::pattern
