/*
 * Level steps between level 0 and the top level. At each step it publishes that level's flags from
 * kFlagsByLevel, indexed by the level number, into the shared LevelFlags.
 */
#include "agents/proto/mysql/digestlevel/level.h"

namespace zq::agents::proto::mysql::digestlevel {
namespace {

constexpr uint32_t kFlagsByLevel[] = {0, kLevel1Flags};
constexpr int kTopLevel = 1;

}  // namespace

Level::Level(std::shared_ptr<LevelFlags> flags) : flags_(std::move(flags)) {}

bool Level::Increase() {
  // At the top level nothing changes, and the published flags stay as they are.
  if (level_ >= kTopLevel) return false;
  ++level_;
  flags_->Set(kFlagsByLevel[level_]);
  return true;
}

void Level::Reset() {
  level_ = 0;
  flags_->Set(kFlagsByLevel[0]);
}

}  // namespace zq::agents::proto::mysql::digestlevel
