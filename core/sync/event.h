// Event: a close-once broadcast signal, such as "stop" or "finished".
//
// Contract:
// - Starts unset. Fire() sets it once; later calls do nothing. Once set it
//   never clears.
// - Wait() blocks until set; WaitFor() returns whether it was set within the
//   time. Every waiter, including select() cases, is woken by Fire().
// - Thread-safe. Events shared by tasks are held as std::shared_ptr<Event>.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/sync/mutex.h"
#include "core/sync/waiter.h"

namespace zq::core::sync {

class Event final : public Selectable {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Returns true for the call that set it.
  bool Fire();
  bool IsSet() const;
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  void AddWaiter(Waiter* w) const override;
  void RemoveWaiter(Waiter* w) const override;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;             // guarded by mu_
  mutable WaiterList waiters_;   // guarded by mu_
};

}  // namespace zq::core::sync
