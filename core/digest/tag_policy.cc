#include "core/digest/tag_policy.h"

namespace zq::core::digest {
namespace {

absl::flat_hash_set<std::string> setOf(const std::vector<std::string>& names) {
  absl::flat_hash_set<std::string> set;
  for (const auto& n : names) {
    if (!n.empty()) set.insert(n);
  }
  return set;
}

}  // namespace

TagPolicy::TagPolicy(const std::vector<std::string>& allow, const std::vector<std::string>& deny)
    : allow_(setOf(allow)), deny_(setOf(deny)) {}

TagPolicySource::TagPolicySource() : current_(std::make_shared<const TagPolicy>()) {}

template <class Change>
void TagPolicySource::update(Change change) {
  std::lock_guard<std::mutex> lock(writers_);
  auto next = std::make_shared<TagPolicy>(*current_.load(std::memory_order_acquire));
  change(*next);
  current_.store(std::move(next), std::memory_order_release);
}

void TagPolicySource::SetDenylisted(const std::vector<std::string>& names) {
  update([set = setOf(names)](TagPolicy& p) mutable { p.deny_ = std::move(set); });
}

void TagPolicySource::SetAllowlisted(const std::vector<std::string>& names) {
  update([set = setOf(names)](TagPolicy& p) mutable { p.allow_ = std::move(set); });
}

void TagPolicySource::AddDenylisted(std::string_view name) {
  if (name.empty()) return;
  update([name](TagPolicy& p) { p.deny_.emplace(name); });
}

void TagPolicySource::Clear() {
  std::lock_guard<std::mutex> lock(writers_);
  current_.store(std::make_shared<const TagPolicy>(), std::memory_order_release);
}

}  // namespace zq::core::digest
