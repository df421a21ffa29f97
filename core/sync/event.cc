/*
 * Event keeps one flag under mu_. Fire sets it once and wakes both kinds of waiter: blocking
 * callers through cv_ and select waiters registered in waiters_. Wait and WaitFor return at once
 * if the flag is already set, and start their BlockTimer only when they will block.
 */
#include "core/sync/event.h"

#include "core/sync/wait_profile.h"

namespace zq::core::sync {

bool Event::Fire() {
  std::lock_guard<Mutex> lock(mu_);
  // A repeated Fire returns false and notifies no one.
  if (set_) return false;
  set_ = true;
  cv_.notify_all();
  waiters_.NotifyAll();
  return true;
}

bool Event::IsSet() const {
  std::lock_guard<Mutex> lock(mu_);
  return set_;
}

void Event::Wait() const {
  BlockTimer blocked;
  std::unique_lock<std::mutex> lock = LockForWait(mu_);
  if (set_) return;
  blocked.Start();
  cv_.wait(lock, [this] { return set_; });
}

bool Event::WaitFor(std::chrono::nanoseconds timeout) const {
  BlockTimer blocked;
  std::unique_lock<std::mutex> lock = LockForWait(mu_);
  if (set_) return true;
  // A zero timeout only polls, so the BlockTimer is not started.
  if (timeout > std::chrono::nanoseconds::zero()) blocked.Start();
  return cv_.wait_for(lock, timeout, [this] { return set_; });
}

void Event::AddWaiter(Waiter* w) const {
  std::lock_guard<Mutex> lock(mu_);
  waiters_.Add(w);
}

void Event::RemoveWaiter(Waiter* w) const {
  std::lock_guard<Mutex> lock(mu_);
  waiters_.Remove(w);
}

}  // namespace zq::core::sync
