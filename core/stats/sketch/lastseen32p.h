// lastseen32p::Sketch: when was this 64-bit key last seen? Each cell holds a
// 32-bit time in its high half and the key's low 32 bits as a fingerprint,
// which tells the stored key from a colliding one. Stored times never go
// backwards: a `now` older than the newest stored time stores that newest
// time instead.
//
// Not thread-safe; each sketch belongs to one task.
#pragma once

#include <cstdint>

#include "core/stats/sketch/rows.h"

namespace zq::core::stats::sketch::lastseen32p {

struct Seen {
  // 0 for a never-seen key; the stored time of the first matching row for
  // a definitely seen one; the oldest colliding time for a perhaps seen one.
  uint32_t last = 0;
  SeenState state = kNeverSeen;
  bool operator==(const Seen&) const = default;
};

class Sketch {
 public:
  // Throws process::Fault("NewSketch unsupported size") above kMaxSketchSize.
  explicit Sketch(int64_t size);

  // The key's last-seen time and state before this call; records `now`.
  Seen LookupAndUpdate(uint64_t key, uint32_t now);

  uint32_t capacity() const { return capacity_; }
  uint32_t usedLower() const { return usedLower_; }
  uint32_t usedUpper() const { return usedUpper_; }
  uint32_t firstValue() const { return firstValue_; }
  uint32_t lastValue() const { return lastValue_; }
  const Rows<uint64_t>& rows() const { return s_; }

 private:
  Rows<uint64_t> s_;
  uint32_t capacity_ = 0;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
  uint32_t firstValue_ = 0;
  uint32_t lastValue_ = 0;  // 0 until the first call
};

inline Sketch NewSketch(int64_t size) { return Sketch(size); }

}  // namespace zq::core::stats::sketch::lastseen32p
