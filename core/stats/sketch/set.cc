#include "core/stats/sketch/set.h"

namespace zq::core::stats::sketch::set {

namespace {

// The mark stored for a key: its low half, else its high half, else a
// fixed odd constant, so that no key marks a cell as empty (0).
uint32_t Fingerprint(uint64_t key) {
  auto f = static_cast<uint32_t>(key);
  if (f == 0) f = static_cast<uint32_t>(key >> 32);
  if (f == 0) f = 2309292553u;
  return f;
}

}  // namespace

Sketch::Sketch(int64_t size) : s_(size), capacity_(CapacityOf(s_.lengths())) {}

SeenState Sketch::Update(uint64_t key) {
  const uint32_t f = Fingerprint(key);
  SeenState state = kPerhapsSeen;
  bool changed = false;
  s_.ForEachCell(key, [&](uint32_t& cell) {
    if (state != kNeverSeen) {
      if (cell == 0) {
        state = kNeverSeen;
      } else if (cell == f) {
        state = kDefinitelySeen;
      }
    }
    changed |= cell != f;
    cell = f;
  });
  changes_ += changed;
  if (state == kNeverSeen) {
    usedLower_ += 1;
    usedUpper_ += 1;
  } else if (state == kPerhapsSeen) {
    usedUpper_ += 1;
  }
  return state;
}

}  // namespace zq::core::stats::sketch::set
