#include "agents/proto/mysql/digestlevel/level.h"

#include <mutex>
#include <shared_mutex>

namespace zq::agents::proto::mysql::digestlevel {
namespace {

constexpr uint32_t kFlagsByLevel[] = {0, kLevel1Flags};
constexpr int kTopLevel = 1;

std::shared_mutex& flagsLock() {
  static std::shared_mutex m;
  return m;
}
uint32_t currentFlags = 0;  // guarded by flagsLock()

}  // namespace

bool Level::Increase() {
  if (level_ >= kTopLevel) return false;
  ++level_;
  std::unique_lock lock(flagsLock());
  currentFlags = kFlagsByLevel[level_];
  return true;
}

void Level::Reset() {
  level_ = 0;
  std::unique_lock lock(flagsLock());
  currentFlags = kFlagsByLevel[0];
}

uint32_t GetFlags() {
  std::shared_lock lock(flagsLock());
  return currentFlags;
}

}  // namespace zq::agents::proto::mysql::digestlevel
