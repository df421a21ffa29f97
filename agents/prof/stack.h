// Stack capture for the profilers, safe inside a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::agents::prof {

inline constexpr int kMaxDepth = 64;

// The stack interrupted by a signal, from the handler's ucontext: the
// interrupted address first, then return addresses. Returns the depth.
int SignalStack(void* ucontext, uintptr_t* pcs, int max);

// The calling code's stack (return addresses), skipping `skip` frames of
// the caller's own. Never inlined, so its own frame is always the first.
[[gnu::noinline]] int CurrentStack(uintptr_t* pcs, int max, int skip);

}  // namespace zq::agents::prof
