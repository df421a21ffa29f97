// lastseen32::Sketch: the last 32-bit value (a second, a minute) stored for
// a 64-bit key. A lookup answers the smallest value among the key's cells,
// so collisions make a key look older, never newer; 0 means never stored
// (a cell of the key is empty).
//
// Not thread-safe; each sketch belongs to one task.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/stats/sketch/rows.h"

namespace zq::core::stats::sketch::lastseen32 {

class Sketch {
 public:
  // Throws process::Fault("NewSketch unsupported size") above kMaxSketchSize.
  explicit Sketch(int64_t size) : s_(size) {}

  uint32_t Lookup(uint64_t key) {
    uint32_t least = UINT32_MAX;
    bool empty = false;
    s_.ForEachCell(key, [&](uint32_t& cell) {
      if (cell == 0) empty = true;
      least = std::min(least, cell);
    });
    return empty ? 0 : least;
  }

  void Store(uint64_t key, uint32_t value) {
    s_.ForEachCell(key, [&](uint32_t& cell) { cell = value; });
  }

  const Rows<uint32_t>& rows() const { return s_; }

 private:
  Rows<uint32_t> s_;
};

inline Sketch NewSketch(int64_t size) { return Sketch(size); }

}  // namespace zq::core::stats::sketch::lastseen32
