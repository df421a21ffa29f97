// WaitGroup: waits until a counted set of tasks has finished.
//
// Contract:
// - Add(n) raises the count (call it before starting the tasks it counts);
//   Done() lowers it by one; Wait() blocks until the count is zero.
// - Done() below zero is a programming fault and throws Fault.
// - Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/sync/mutex.h"

namespace zq::core::sync {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n);
  void Done();
  void Wait() const;
  // True when the count reached zero within the time.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace zq::core::sync
