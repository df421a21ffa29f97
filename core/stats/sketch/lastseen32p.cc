/*
 * Keeps a time and a 32-bit key fingerprint in each of the seven rows. Each call first reads the
 * key's earlier time from those cells and then overwrites every cell with the current time.
 */
#include "core/stats/sketch/lastseen32p.h"

namespace zq::core::stats::sketch::lastseen32p {

Sketch::Sketch(int64_t size) : s_(size), capacity_(CapacityOf(s_.lengths())) {}

Seen Sketch::LookupAndUpdate(uint64_t key, uint32_t now) {
  uint32_t t;
  if (lastValue_ == 0) {  // the first call: a stored time is never 0
    t = now == 0 ? 1 : now;
    firstValue_ = lastValue_ = t;
  } else if (now >= lastValue_) {
    t = lastValue_ = now;
  } else {
    t = lastValue_;
  }

  const auto mark = static_cast<uint32_t>(key);
  Seen seen{UINT32_MAX, kPerhapsSeen};
  const uint64_t stored = (uint64_t{t} << 32) | mark;
  s_.ForEachCell(key, [&](uint64_t& cell) {
    // After an empty cell the answer stays kNeverSeen, and after a matching mark it stays
    // kDefinitelySeen, but every row is still overwritten.
    if (seen.state != kNeverSeen) {
      const auto cellTime = static_cast<uint32_t>(cell >> 32);
      if (cell == 0) {
        seen = Seen{0, kNeverSeen};
      } else if (seen.state == kPerhapsSeen) {
        if (static_cast<uint32_t>(cell) == mark) {
          seen = Seen{cellTime, kDefinitelySeen};
        } else if (cellTime < seen.last) {
          seen.last = cellTime;
        }
      }
    }
    cell = stored;
  });
  // usedLower_ counts only keys that are surely new. usedUpper_ also counts perhaps-seen keys,
  // which may be new keys that collide.
  if (seen.state == kNeverSeen) {
    usedLower_ += 1;
    usedUpper_ += 1;
  } else if (seen.state == kPerhapsSeen) {
    usedUpper_ += 1;
  }
  return seen;
}

}  // namespace zq::core::stats::sketch::lastseen32p
