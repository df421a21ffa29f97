// Wait profiling: sampled waits of the kit (queue sends and receives,
// selects, events, wait groups) and contended locks of its Mutex, handed
// to a recorder that the process's profiler installs while a "block" or
// "mutex" profile runs.
//
// Contract:
// - Both are off by default. Off, a wait that blocks and every lock of the
//   kit's Mutex each cost one relaxed atomic load; a wait that does not
//   block costs nothing.
// - SetBlockProfileRate(r > 0): every wait that blocked at least r
//   nanoseconds is recorded; a shorter one of d nanoseconds with
//   probability d/r, then counted as r/d waits of r nanoseconds each, so
//   the totals stay unbiased. Contended locks are waits too.
// - SetMutexProfileFraction(f > 0): on average one in f contended locks is
//   recorded, its count and delay multiplied by f.
// - Rate or fraction 0 switches the kind off. Both setters return the
//   previous value.
// - The recorder runs on the waiting thread after the wait, with no kit
//   lock held; after a contended lock, with that lock just taken. It must
//   not use the kit's queues or Mutex (its own waits would feed it again,
//   and lock order would break). Its caller's caller is the frame that waited:
//   the recorder skips two frames (its own and the kit's recording one) to
//   reach it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zq::core::sync {

enum class WaitProfile { kBlock, kMutex };

using WaitRecorder = void (*)(WaitProfile which, double count, int64_t delayNanos);

// The recorder is set once, before the first rate; it stays installed.
void SetWaitRecorder(WaitRecorder recorder);
int64_t SetBlockProfileRate(int64_t rateNanos);
int64_t SetMutexProfileFraction(int64_t fraction);
int64_t BlockProfileRate();
int64_t MutexProfileFraction();

namespace detail {

// Bit 0: block profile on; bit 1: mutex profile on. One word, so a blocked
// wait pays one load whichever kinds run.
inline constexpr uint32_t kBlockOn = 1;
inline constexpr uint32_t kMutexOn = 2;
extern std::atomic<uint32_t> waitProfiling;

inline int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Called after a blocked wait that started at `start` and ended at `end`
// (0: now); never inlined, so the recorder finds the waiting frame two
// frames up.
void RecordBlocked(int64_t start, int64_t end);
// Called after a contended lock; records a block and a mutex event as
// their rates decide.
void RecordContended(int64_t start);

}  // namespace detail

// Times one wait: Start() where the wait is about to block; the wait is
// recorded when the timer goes out of scope. Declare it before the lock the
// wait holds, so the recording runs once that lock is released. A timer
// that was never started, or started while no block profile runs, costs a
// test of a local when it ends.
class BlockTimer {
 public:
  BlockTimer() = default;
  ~BlockTimer() {
    if (start_ != 0) [[unlikely]] detail::RecordBlocked(start_, end_);
  }
  BlockTimer(const BlockTimer&) = delete;
  BlockTimer& operator=(const BlockTimer&) = delete;

  void Start() {
    if (start_ == 0 && (detail::waitProfiling.load(std::memory_order_relaxed) & detail::kBlockOn) != 0) [[unlikely]] {
      start_ = detail::NowNanos();
    }
  }
  // Marks the end of the wait where work follows it before the timer goes
  // out of scope (a select's case function), so that work is not counted.
  void Woke() {
    if (start_ != 0) [[unlikely]] end_ = detail::NowNanos();
  }
  // Start() for a wait that ends at `deadline` at the latest: nothing when
  // the deadline has passed already (the wait will not block).
  template <class TimePoint>
  void StartBefore(const TimePoint& deadline) {
    if (start_ == 0 && (detail::waitProfiling.load(std::memory_order_relaxed) & detail::kBlockOn) != 0) [[unlikely]] {
      if (deadline > TimePoint::clock::now()) start_ = detail::NowNanos();
    }
  }

 private:
  int64_t start_ = 0;
  int64_t end_ = 0;
};

}  // namespace zq::core::sync
