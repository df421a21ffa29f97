// set::Sketch: has this 64-bit key been seen? Seven rows of 32-bit
// fingerprints; every update overwrites the key's cell in every row, so
// the answer for an old key fades as newer keys collide with it.
//
// Not thread-safe; each sketch belongs to one task.
#pragma once

#include <cstdint>

#include "core/stats/sketch/rows.h"

namespace zq::core::stats::sketch::set {

class Sketch {
 public:
  // A sketch for about `size` keys. Throws process::Fault("NewSketch
  // unsupported size") above kMaxSketchSize.
  explicit Sketch(int64_t size);

  // The key's seen state before this call; records the key.
  SeenState Update(uint64_t key);

  uint32_t capacity() const { return capacity_; }
  // Keys never seen before (usedLower) and never or perhaps seen
  // (usedUpper): bounds of the number of distinct keys recorded.
  uint32_t usedLower() const { return usedLower_; }
  uint32_t usedUpper() const { return usedUpper_; }
  const Rows<uint32_t>& rows() const { return s_; }

  // Updates so far that changed a cell. While it stays the same, every
  // key updated since it last changed still holds its mark in all its
  // cells: Update of such a key answers kDefinitelySeen and changes
  // nothing, so a caller that remembers its recent keys may count that
  // answer without touching the rows.
  uint64_t changes() const { return changes_; }

 private:
  Rows<uint32_t> s_;
  uint32_t capacity_ = 0;
  uint32_t usedLower_ = 0;
  uint32_t usedUpper_ = 0;
  uint64_t changes_ = 0;
};

inline Sketch NewSketch(int64_t size) { return Sketch(size); }

}  // namespace zq::core::stats::sketch::set
