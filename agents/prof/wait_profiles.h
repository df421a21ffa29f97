// The block and mutex profiles: sampled waits and contended locks of the
// concurrency kit, recorded with the waiting stack while the kind's profile
// runs.
//
// Contract:
// - StartWaitProfile switches the kind on in the kit (block: rate 10 ns,
//   mutex: fraction 10) with an empty table; StopWaitProfile switches it
//   off (0) and forgets the table.
// - WriteWaitProfile writes the samples so far (contentions/count and
//   delay/nanoseconds) gzipped; a kind that is off gives an empty profile.
// - At most kMaxWaitStacks distinct stacks per kind are kept; waits of
//   further stacks are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "core/sync/wait_profile.h"

namespace zq::agents::prof {

inline constexpr int64_t kBlockProfileRate = 10;
inline constexpr int64_t kMutexProfileFraction = 10;
inline constexpr size_t kMaxWaitStacks = 4096;

void StartWaitProfile(core::sync::WaitProfile which);
void StopWaitProfile(core::sync::WaitProfile which);
absl::StatusOr<std::string> WriteWaitProfile(core::sync::WaitProfile which);

}  // namespace zq::agents::prof
