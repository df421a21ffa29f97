#include "agents/prof/kinds.h"

#include "agents/prof/heap_profile.h"
#include "agents/prof/task_profiles.h"

namespace zq::agents::prof {

absl::StatusOr<std::string> WriteProfile(const std::string& kind) {
  if (kind == "heap") return WriteHeapProfile();
  if (kind == "goroutine") return WriteTaskStacksProfile();
  return absl::InvalidArgumentError("no profile " + kind);
}

SamplingScope::SamplingScope(const std::string& kind) : kind_(kind) {
  if (kind_ == "heap") previous_ = SetHeapRate(kHeapSampleRate);
}

SamplingScope::~SamplingScope() {
  if (kind_ == "heap") SetHeapRate(previous_);
}

}  // namespace zq::agents::prof
