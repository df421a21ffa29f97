/*
 * Walks the local stack with libunwind, storing each frame's instruction pointer until max is
 * reached or unwinding ends, and returns the count. A failed setup gives 0. SignalStack starts
 * from a signal's ucontext; CurrentStack starts from its own context.
 */
#define UNW_LOCAL_ONLY
#include "agents/prof/stack.h"

#include <libunwind.h>

namespace zq::agents::prof {

int SignalStack(void* ucontext, uintptr_t* pcs, int max) {
  unw_cursor_t cursor;
  if (unw_init_local2(&cursor, static_cast<unw_context_t*>(ucontext), UNW_INIT_SIGNAL_FRAME) != 0) return 0;
  int n = 0;
  do {
    unw_word_t ip = 0;
    // A failed register read or a zero IP ends the walk.
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    pcs[n++] = static_cast<uintptr_t>(ip);
  } while (n < max && unw_step(&cursor) > 0);
  return n;
}

int CurrentStack(uintptr_t* pcs, int max, int skip) {
  unw_context_t ctx;
  unw_cursor_t cursor;
  if (unw_getcontext(&ctx) != 0 || unw_init_local(&cursor, &ctx) != 0) return 0;
  int n = 0;
  // The first frame is this function itself.
  for (int s = 0; s <= skip; ++s) {
    // A stack shallower than skip gives 0 rather than a partial stack.
    if (unw_step(&cursor) <= 0) return 0;
  }
  do {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    pcs[n++] = static_cast<uintptr_t>(ip);
  } while (n < max && unw_step(&cursor) > 0);
  return n;
}

}  // namespace zq::agents::prof
