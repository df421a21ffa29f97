/*
 * Maps a profile kind name to the writer that produces it, and switches that kind's sampling on
 * for the lifetime of a SamplingScope.
 */
#include "agents/prof/kinds.h"

#include "agents/prof/heap_profile.h"
#include "agents/prof/task_profiles.h"
#include "agents/prof/wait_profiles.h"

namespace zq::agents::prof {

absl::StatusOr<std::string> WriteProfile(const std::string& kind) {
  if (kind == "heap") return WriteHeapProfile();
  if (kind == "goroutine") return WriteTaskStacksProfile();
  if (kind == "threadcreate") return WriteThreadCreateProfile();
  if (kind == "block") return WriteWaitProfile(core::sync::WaitProfile::kBlock);
  if (kind == "mutex") return WriteWaitProfile(core::sync::WaitProfile::kMutex);
  // Any other name, "cpu" included, gets InvalidArgument.
  return absl::InvalidArgumentError("no profile " + kind);
}

SamplingScope::SamplingScope(const std::string& kind) : kind_(kind) {
  // The rate found at construction is kept, so the destructor puts it back instead of switching
  // heap sampling off.
  if (kind_ == "heap") previous_ = SetHeapRate(kHeapSampleRate);
  if (kind_ == "block") StartWaitProfile(core::sync::WaitProfile::kBlock);
  if (kind_ == "mutex") StartWaitProfile(core::sync::WaitProfile::kMutex);
}

SamplingScope::~SamplingScope() {
  if (kind_ == "heap") SetHeapRate(previous_);
  if (kind_ == "block") StopWaitProfile(core::sync::WaitProfile::kBlock);
  if (kind_ == "mutex") StopWaitProfile(core::sync::WaitProfile::kMutex);
}

}  // namespace zq::agents::prof
