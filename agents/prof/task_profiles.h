// The profiles of the concurrency kit: sampled waits (block), contended
// locks (mutex), the current stack of every task (goroutine) and the stacks
// that started tasks (threadcreate).
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace zq::agents::prof {

// Rate r: a wait of d nanoseconds is sampled with probability d / r (every
// wait of at least r ns); 0 stops. Returns the previous rate.
long SetBlockProfileRate(long rate);
// Fraction f: on average one contention in f is sampled; 0 stops.
long SetMutexProfileFraction(long fraction);

absl::StatusOr<std::string> WriteBlockProfile();
absl::StatusOr<std::string> WriteMutexProfile();
absl::StatusOr<std::string> WriteTaskStacksProfile();
absl::StatusOr<std::string> WriteThreadCreateProfile();

}  // namespace zq::agents::prof
