// Lru: a bounded set of recently seen unsigned 64-bit values that evicts
// its least recently used value when full.
//
// Contract: no allocation after construction (the map is reserved to the
// full capacity); a construction that cannot get that memory throws
// std::bad_alloc and leaves nothing behind; not thread-safe, callers hold
// their own lock.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>

#include "agents/proto/utils/u64dllist/list.h"

namespace zq::agents::proto::utils::u64lru {

enum PushCode : uint8_t {
  kPushAdded = 0,    // new value, nothing evicted
  kPushKnown = 1,    // already present; now the most recent
  kPushEvicted = 2,  // new value; the least recent one was evicted
};

struct PushResult {
  uint64_t evicted;  // the evicted value for kPushEvicted, else 0
  PushCode code;
};

class Lru {
 public:
  explicit Lru(uint32_t capacity);

  PushResult Push(uint64_t value);
  // True when the value was present (it is then removed).
  bool Evict(uint64_t value);
  // True when the value was present; it is then the most recent. Adds
  // nothing: one lookup where Evict and Push of a known value take two and
  // rebuild its entry.
  bool Touch(uint64_t value);

  uint32_t Len() const { return list_.Len(); }
  uint32_t Cap() const { return list_.Cap(); }

 private:
  u64dllist::List list_;
  absl::flat_hash_map<uint64_t, uint32_t> known_;
};

}  // namespace zq::agents::proto::utils::u64lru
