#include "core/sync/mutex.h"

#include "core/sync/wait_profile.h"

namespace zq::core::sync {

// Kept out of line, so that the profiles name this frame as the lock.
[[gnu::noinline]] void Mutex::LockSlow() {
  const int64_t start = detail::NowNanos();
  mu_.lock();
  detail::RecordContended(start);
}

}  // namespace zq::core::sync
