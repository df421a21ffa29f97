/*
 * Keeps the current tag policy copy-on-write: a writer copies it, edits the copy and swaps the new
 * one in, so a snapshot a reader holds never changes.
 */
#include "core/digest/tag_policy.h"

namespace zq::core::digest {
namespace {

// Drops empty names; duplicates collapse into one entry.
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

void TagPolicySource::publish(std::shared_ptr<const TagPolicy> next) {
  {
    std::lock_guard<std::mutex> lock(current_mu_);
    current_.swap(next);
  }
  // `next` now holds the replaced policy; snapshots still using it keep it.
}

template <class Change>
void TagPolicySource::update(Change change) {
  // Held through copy, change and publish so that two writers never both copy one policy and lose
  // each other's change.
  std::lock_guard<std::mutex> lock(writers_);
  auto next = std::make_shared<TagPolicy>(*Snapshot());
  change(*next);
  publish(std::move(next));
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
  // Takes writers_ too, so a reset never lands between an update's copy and its publish.
  std::lock_guard<std::mutex> lock(writers_);
  publish(std::make_shared<const TagPolicy>());
}

}  // namespace zq::core::digest
