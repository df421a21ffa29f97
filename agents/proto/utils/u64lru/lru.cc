#include "agents/proto/utils/u64lru/lru.h"

namespace zq::agents::proto::utils::u64lru {

namespace {

// Buckets enough to hold capacity values without growing (the table keeps
// a bucket in eight free).
size_t BucketsFor(uint32_t capacity) { return size_t{capacity} + size_t{capacity} / 7 + 1; }

}  // namespace

// The map's buckets come from its constructor, not from reserve(): a
// failed allocation inside reserve() leaves the table with a size it never
// got, and its destructor then frees memory it does not own. A constructor
// that throws leaves nothing behind.
Lru::Lru(uint32_t capacity) : list_(capacity), known_(BucketsFor(capacity)) { known_.reserve(capacity); }

PushResult Lru::Push(uint64_t value) {
  if (auto it = known_.find(value); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, kPushKnown};
  }
  const auto r = list_.ForceBack(value);
  PushResult out{0, kPushAdded};
  if (r.evictedIndex != u64dllist::kNoNode) {
    known_.erase(r.evictedValue);
    out = {r.evictedValue, kPushEvicted};
  }
  known_[value] = r.index;
  return out;
}

bool Lru::Evict(uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  const uint32_t index = it->second;
  known_.erase(it);
  list_.Remove(index);
  return true;
}

bool Lru::Touch(uint64_t value) {
  auto it = known_.find(value);
  if (it == known_.end()) return false;
  list_.MoveToBack(it->second);
  return true;
}

}  // namespace zq::agents::proto::utils::u64lru
