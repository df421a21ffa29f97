/*
 * Keeps the count under mu_ and wakes every waiter when Add brings it to exactly zero. Waits
 * return at once on a zero count.
 */
#include "core/sync/wait_group.h"

#include "core/sync/wait_profile.h"
#include "process/fault.h"

namespace zq::core::sync {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<Mutex> lock(mu_);
  // A rejected Add leaves the count unchanged.
  if (count_ + n < 0) throw process::Fault("sync: negative WaitGroup counter");
  count_ += n;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const {
  BlockTimer blocked;
  std::unique_lock<std::mutex> lock = LockForWait(mu_);
  if (count_ == 0) return;
  blocked.Start();
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) const {
  BlockTimer blocked;
  std::unique_lock<std::mutex> lock = LockForWait(mu_);
  if (count_ == 0) return true;
  // A zero or negative timeout never blocks, so it is not timed.
  if (timeout > std::chrono::nanoseconds::zero()) blocked.Start();
  return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

}  // namespace zq::core::sync
