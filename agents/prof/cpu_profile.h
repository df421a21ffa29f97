// The processor profiler: while running, a per-process CPU-time timer
// (ITIMER_PROF, 100 Hz) interrupts whichever thread is using the processor,
// and the SIGPROF handler adds the interrupted stack to a lock-free table.
//
// Contract:
// - StartCpuProfile installs the handler and the timer; it fails when a
//   profile is already running or the handler or timer cannot be set.
// - StopCpuProfile stops the timer, waits for handlers in flight, puts the
//   previous SIGPROF disposition back (a default one becomes "ignore", so a
//   signal still pending cannot end the process), and returns the profile
//   (samples/count and cpu/nanoseconds, period 10 ms) gzipped.
// - Nothing is installed while no profile runs.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace zq::agents::prof {

inline constexpr int kCpuHz = 100;

absl::Status StartCpuProfile();
absl::StatusOr<std::string> StopCpuProfile();
bool CpuProfileRunning();

}  // namespace zq::agents::prof
