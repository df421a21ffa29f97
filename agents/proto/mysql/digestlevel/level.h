// The MySQL digest level: a process-wide coarseness setting for digests.
//
// Contract: level 0 adds no digest flags; level 1 adds the column-stripping
// flags (select, update and insert column lists), which merges families
// that differ only in their column lists. The statistics task that watches
// the rate of new query families holds the one Level and raises it through
// the DigestLevel interface; every connection task reads the current flags
// once per query with GetFlags(). The flags live behind a read-write lock;
// the level number itself is changed only by the task holding the Level.
#pragma once

#include <cstdint>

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

class Level final : public DigestLevel {
 public:
  Level() = default;
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  bool Increase() override;
  void Reset() override;
  int level() const { return level_; }

 private:
  int level_ = 0;
};

// The current level's flags (read lock).
uint32_t GetFlags();

}  // namespace zq::agents::proto::mysql::digestlevel
