#include "core/sync/mutex.h"

#include "core/sync/wait_profile.h"

namespace zq::core::sync {

// Kept out of line, so that the profiles name this frame as the lock. The
// recording must not be a tail call either (an optimised build makes it
// one): the recorder finds this frame above its own two.
[[gnu::noinline]] void Mutex::LockSlow() {
  const int64_t start = detail::NowNanos();
  mu_.lock();
  detail::RecordContended(start);
  asm volatile("" ::: "memory");
}

}  // namespace zq::core::sync
