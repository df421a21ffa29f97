// Mutex: the kit's lock. A std::mutex whose contended acquisitions feed the
// block and mutex profiles while they run (wait_profile.h).
//
// Contract:
// - Meets the standard Lockable requirements: use it with std::lock_guard,
//   std::scoped_lock and std::unique_lock<Mutex>.
// - While no block or mutex profile runs, a lock costs one relaxed atomic
//   load more than a std::mutex lock.
// - To wait on a std::condition_variable, take the lock with LockForWait:
//   it is the same mutex, handed over in the form the condition variable
//   takes. Re-acquiring after a wake-up is not profiled.
#pragma once

#include <mutex>

#include "core/sync/wait_profile.h"

namespace zq::core::sync {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    // While no wait profile runs, exactly a std::mutex lock (glibc's
    // trylock is several times slower than its lock fast path).
    if (detail::waitProfiling.load(std::memory_order_relaxed) == 0) [[likely]] {
      mu_.lock();
      return;
    }
    if (mu_.try_lock()) return;
    LockSlow();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  std::mutex& native() { return mu_; }

 private:
  void LockSlow();

  std::mutex mu_;
};

inline std::unique_lock<std::mutex> LockForWait(Mutex& m) {
  m.lock();
  return std::unique_lock<std::mutex>(m.native(), std::adopt_lock);
}

}  // namespace zq::core::sync
