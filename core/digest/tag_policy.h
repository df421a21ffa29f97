// Which query-comment tags the digester keeps.
//
// A TagPolicy is an immutable pair of name sets: with a non-empty allow
// set only its names are kept, otherwise every name not in the deny set.
// A TagPolicySource holds the current policy of one agent. Its writers
// (start-up, and the tag-rate watchdog denying a name while connections
// are being digested) build a changed copy and swap it in; readers take
// the current one as a snapshot (Snapshot: a pointer copied under a lock
// held for just that) and look names up in it without a lock. A digest
// takes its snapshot when it meets its first tag name, so a statement
// without tags costs nothing and one with tags sees one policy throughout.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zq::core::digest {

class TagPolicy {
 public:
  // Keeps every tag.
  TagPolicy() = default;
  // Empty names are dropped (an empty name never is a tag's).
  TagPolicy(const std::vector<std::string>& allow, const std::vector<std::string>& deny);

  // True when a tag of this (normalised) name is kept.
  bool Allows(std::string_view name) const {
    const absl::string_view n(name.data(), name.size());
    if (!allow_.empty()) return allow_.contains(n);
    return !deny_.contains(n);
  }
  size_t DenySize() const { return deny_.size(); }

 private:
  friend class TagPolicySource;
  absl::flat_hash_set<std::string> allow_;
  absl::flat_hash_set<std::string> deny_;
};

class TagPolicySource {
 public:
  // Starts with the policy that keeps every tag.
  TagPolicySource();
  TagPolicySource(const TagPolicySource&) = delete;
  TagPolicySource& operator=(const TagPolicySource&) = delete;

  // The current policy; never null.
  std::shared_ptr<const TagPolicy> Snapshot() const {
    std::lock_guard<std::mutex> lock(current_mu_);
    return current_;
  }

  // Replace one set (empty names dropped), keeping the other.
  void SetDenylisted(const std::vector<std::string>& names);
  void SetAllowlisted(const std::vector<std::string>& names);
  // Adds one denied name; an empty name is ignored.
  void AddDenylisted(std::string_view name);
  // Back to keeping every tag.
  void Clear();

 private:
  // Writers copy the current policy, change the copy and store it.
  template <class Change>
  void update(Change change);

  // Swaps in a new policy; the one it replaces is released outside the lock.
  void publish(std::shared_ptr<const TagPolicy> next);

  std::mutex writers_;             // one change at a time
  mutable std::mutex current_mu_;  // guards current_ only
  std::shared_ptr<const TagPolicy> current_;
};

// One digest's view of a source: the snapshot is taken at the first lookup
// and kept for the rest of the digest. A null source keeps every tag.
class TagCheck {
 public:
  explicit TagCheck(const TagPolicySource* source) : source_(source) {}
  bool Allows(std::string_view name) {
    if (source_ == nullptr) return true;
    if (!snapshot_) snapshot_ = source_->Snapshot();
    return snapshot_->Allows(name);
  }

 private:
  const TagPolicySource* source_;
  std::shared_ptr<const TagPolicy> snapshot_;
};

}  // namespace zq::core::digest
