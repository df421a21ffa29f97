#include "core/sync/wait_group.h"

#include "core/sync/fault.h"
#include "core/sync/profiling.h"

namespace zq::core::sync {

void WaitGroup::Add(int64_t n) {
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  profiling::LockMeasured(lock);
  if (count_ + n < 0) throw Fault("sync: negative WaitGroup counter");
  count_ += n;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  profiling::LockMeasured(lock);
  if (count_ == 0) return;
  profiling::WaitTimer timer(profiling::WaitKind::kWaitGroup);
  cv_.wait(lock, [this] { return count_ == 0; });
  lock.unlock();
  timer.Done();
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  profiling::LockMeasured(lock);
  if (count_ == 0) return true;
  profiling::WaitTimer timer(profiling::WaitKind::kWaitGroup);
  bool done = cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
  lock.unlock();
  timer.Done();
  return done;
}

}  // namespace zq::core::sync
