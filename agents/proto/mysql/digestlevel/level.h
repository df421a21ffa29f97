// The MySQL digest level: a run-time coarseness setting for digests.
//
// Contract: level 0 adds no digest flags; level 1 adds the column-stripping
// flags (select, update and insert column lists), which merges families
// that differ only in their column lists. The statistics task that watches
// the rate of new query families holds the one Level and raises it through
// the DigestLevel interface; the Level writes the current flags into the
// LevelFlags it was given (the decoder's run-time values hold them), which
// every connection task reads once per query. The flags are one atomic
// word; the level number itself is changed only by the task holding the
// Level.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/digest/flags.h"

namespace zq::agents::proto::mysql::digestlevel {

// A digest-level controller, seen by the statistics side.
class DigestLevel {
 public:
  virtual ~DigestLevel() = default;
  // Moves one level up; false when already at the top level.
  virtual bool Increase() = 0;
  // Back to level 0.
  virtual void Reset() = 0;
};

inline constexpr uint32_t kLevel1Flags = core::digest::SqlDigestFlags::kStripSelectColumns |
                                         core::digest::SqlDigestFlags::kStripUpdateColumns |
                                         core::digest::SqlDigestFlags::kStripInsertColumns;

// The current level's digest flags. A value a moment old only affects the
// next statement, so relaxed order is enough.
class LevelFlags {
 public:
  uint32_t Get() const { return flags_.load(std::memory_order_relaxed); }
  void Set(uint32_t flags) { flags_.store(flags, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> flags_{0};
};

class Level final : public DigestLevel {
 public:
  explicit Level(std::shared_ptr<LevelFlags> flags);
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  bool Increase() override;
  void Reset() override;
  int level() const { return level_; }

 private:
  std::shared_ptr<LevelFlags> flags_;
  int level_ = 0;
};

}  // namespace zq::agents::proto::mysql::digestlevel
