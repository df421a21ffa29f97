#include "agents/prof/kinds.h"

#include "agents/prof/heap_profile.h"
#include "agents/prof/task_profiles.h"

namespace zq::agents::prof {

absl::StatusOr<std::string> WriteProfile(const std::string& kind) {
  if (kind == "heap") return WriteHeapProfile();
  if (kind == "block") return WriteBlockProfile();
  if (kind == "mutex") return WriteMutexProfile();
  if (kind == "goroutine") return WriteTaskStacksProfile();
  if (kind == "threadcreate") return WriteThreadCreateProfile();
  return absl::InvalidArgumentError("no profile " + kind);
}

SamplingScope::SamplingScope(const std::string& kind) : kind_(kind) {
  if (kind_ == "heap") previous_ = SetHeapRate(kHeapSampleRate);
  if (kind_ == "block") previous_ = SetBlockProfileRate(10);
  if (kind_ == "mutex") previous_ = SetMutexProfileFraction(10);
}

SamplingScope::~SamplingScope() {
  if (kind_ == "heap") SetHeapRate(previous_);
  if (kind_ == "block") SetBlockProfileRate(0);
  if (kind_ == "mutex") SetMutexProfileFraction(0);
}

}  // namespace zq::agents::prof
