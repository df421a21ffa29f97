// Waiter and WaiterList: the wake-up plumbing that lets one thread wait on
// several queues and events at once (see select.h).
//
// Contract:
// - A Waiter is owned by one waiting thread. Sources (Chan, Event) keep a
//   WaiterList of the waiters currently registered with them and call
//   NotifyAll() under their own lock whenever their state changes (an item
//   arrives or leaves, a receiver starts waiting, the source closes).
// - Lock order: a source's lock, then a waiter's lock. A waiter never calls
//   into a source while holding its own lock, so there is no cycle.
// - A waiter must be removed from every source it was added to before it is
//   destroyed; select.h does this with a scope guard.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/sync/mutex.h"

namespace zq::core::sync {

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Called by a source, under the source's lock.
  void Notify() {
    std::lock_guard<Mutex> lock(mu_);
    signalled_ = true;
    cv_.notify_one();
  }

  // Forgets earlier notifications. Call before re-checking the sources, so a
  // change that happens after the check is not lost.
  void Reset() {
    std::lock_guard<Mutex> lock(mu_);
    signalled_ = false;
  }

  // Waits until notified or until the deadline passes; true when notified.
  template <class Deadline>
  bool WaitUntil(const Deadline& deadline) {
    std::unique_lock<std::mutex> lock = LockForWait(mu_);
    return cv_.wait_until(lock, deadline, [this] { return signalled_; });
  }

  void Wait() {
    std::unique_lock<std::mutex> lock = LockForWait(mu_);
    cv_.wait(lock, [this] { return signalled_; });
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// The waiters registered with one source. Not thread-safe by itself: the
// owning source guards it with its own lock.
class WaiterList {
 public:
  void Add(Waiter* w) { waiters_.push_back(w); }
  void Remove(Waiter* w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) {
      *it = waiters_.back();
      waiters_.pop_back();
    }
  }
  // Cheap when nobody selects on the source: one emptiness test.
  void NotifyAll() {
    for (Waiter* w : waiters_) w->Notify();
  }

 private:
  std::vector<Waiter*> waiters_;
};

// What a source offers select: register and unregister a waiter.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void AddWaiter(Waiter* w) const = 0;
  virtual void RemoveWaiter(Waiter* w) const = 0;
};

}  // namespace zq::core::sync
