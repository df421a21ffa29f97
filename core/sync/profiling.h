// Profiling hooks of the concurrency kit: what a profiler may watch.
//
// Contract:
// - Waits: a blocking wait of a queue send or receive, a select, an event
//   or a wait group, and the wait for a contended lock of the kit's queues,
//   events and wait groups, reports its duration to the installed hook.
//   With no hook installed (the normal case) a wait costs one relaxed
//   atomic load more, and the lock fast path nothing.
// - Hooks run on the waiting thread, after the wait, with no kit lock held.
// - Tasks: the kit keeps the live tasks (name, thread id, the stack that
//   started it) and counts task starts by starting stack.
// - All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zq::core::sync::profiling {

enum class WaitKind { kChanSend, kChanRecv, kSelect, kEvent, kWaitGroup };

using WaitHook = void (*)(WaitKind kind, std::chrono::nanoseconds waited);
using LockHook = void (*)(std::chrono::nanoseconds waited);

void SetWaitHook(WaitHook hook);
void SetLockHook(LockHook hook);

namespace detail {
extern std::atomic<WaitHook> waitHook;
extern std::atomic<LockHook> lockHook;
}  // namespace detail

// Measures one blocking wait when a wait hook is installed.
class WaitTimer {
 public:
  // `armed`: the caller is about to wait; otherwise nothing is measured.
  explicit WaitTimer(WaitKind kind, bool armed = true)
      : kind_(kind), hook_(armed ? detail::waitHook.load(std::memory_order_relaxed) : nullptr) {
    if (hook_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;
  // Reports now; call after the wait's lock is released.
  void Done() {
    if (hook_ != nullptr) std::exchange(hook_, nullptr)(kind_, std::chrono::steady_clock::now() - start_);
  }

 private:
  WaitKind kind_;
  WaitHook hook_;
  std::chrono::steady_clock::time_point start_;
};

// Locks `lock` (not yet owning its mutex), measuring the wait when the
// mutex is contended and a lock hook is installed.
inline void LockMeasured(std::unique_lock<std::mutex>& lock) {
  if (lock.try_lock()) return;
  LockHook hook = detail::lockHook.load(std::memory_order_relaxed);
  if (hook == nullptr) {
    lock.lock();
    return;
  }
  auto start = std::chrono::steady_clock::now();
  lock.lock();
  auto waited = std::chrono::steady_clock::now() - start;
  // Reported with the lock held: the hook must not use the kit.
  hook(waited);
}

struct TaskInfo {
  std::string name;
  pid_t tid = 0;
  std::vector<void*> startStack;  // the starting task's return addresses
};

std::vector<TaskInfo> LiveTasks();

struct StartSite {
  std::vector<void*> stack;
  int64_t count = 0;
};
// Every task start so far, counted by starting stack.
std::vector<StartSite> TaskStarts();

// Called by StartTask and by the task's thread.
std::vector<void*> CaptureStartStack();
void RecordStart(const std::vector<void*>& stack);
void AddLiveTask(const std::string& name, pid_t tid, std::vector<void*> stack);
void RemoveLiveTask(pid_t tid);

}  // namespace zq::core::sync::profiling
