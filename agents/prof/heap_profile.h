// The heap profiler: sampled allocations of the program's operator new and
// delete.
//
// The program's operator new and delete (heap_hooks.cc) forward to malloc
// and free; while no heap profile runs, each costs one relaxed atomic load
// more, and nothing else happens. SetHeapRate(r > 0) samples on average one
// allocation per r bytes (intervals drawn from an exponential
// distribution), recording its stack and size until it is deleted.
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace zq::agents::prof {

inline constexpr long kHeapSampleRate = 4096;

// Returns the previous rate. Setting 0 stops sampling and forgets every
// sample.
long SetHeapRate(long rate);
long HeapRate();

// alloc_objects, alloc_space, inuse_objects, inuse_space, scaled up from the
// samples.
absl::StatusOr<std::string> WriteHeapProfile();

}  // namespace zq::agents::prof
