// Clock: the injectable source of time for every timer, sleep and time
// stamp, so timed behaviour is tested by moving a ManualClock instead of
// sleeping.
//
// Contract:
// - Now() is wall-clock time (Unix epoch, nanoseconds).
// - NewTimer(d): after d, the timer's queue (one slot) receives the time once.
//   NewTicker(p): every p (p > 0), the queue receives the time; a tick that
//   finds the slot still full is dropped, so a slow reader finds a recent
//   tick, never a backlog. Timer queues are never closed.
// - A Timer stops (no further ticks) on Stop() or destruction. The clock must
//   outlive its timers.
// - Sleep(d) blocks for d on this clock. To sleep until whichever comes
//   first, a time or a stop, select on a timer's queue and the stop event.
// - SystemClock() is the process's real clock; it is never destroyed. Its
//   timers run on steady time, so a step of the wall clock does not stretch
//   or shorten them; the tick value is the wall-clock time of firing.
// - ManualClock: time moves only in Advance(), which fires the due timers in
//   time order, each seeing Now() equal to its due time, and then leaves
//   Now() at the target. WaitForTimers(n) lets a test wait until the code
//   under test has armed its timers before moving time.
// - All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/sync/chan.h"
#include "core/sync/mutex.h"

namespace zq::core::sync {

class Timer;

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;
  using TickChan = Chan<TimePoint>;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  Timer NewTimer(Duration delay);
  Timer NewTicker(Duration period);
  void Sleep(Duration d);

 protected:
  friend class Timer;
  // Arms a timer that first fires after `delay`, then every `period` when
  // period > 0. Returns its id for Cancel.
  virtual uint64_t Schedule(Duration delay, Duration period, std::shared_ptr<TickChan> ch) = 0;
  virtual void Cancel(uint64_t id) = 0;
};

class Timer {
 public:
  Timer() = default;
  Timer(Clock* clock, uint64_t id, std::shared_ptr<Clock::TickChan> ch)
      : clock_(clock), id_(id), ch_(std::move(ch)) {}
  Timer(Timer&& other) noexcept { *this = std::move(other); }
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      Stop();
      clock_ = std::exchange(other.clock_, nullptr);
      id_ = other.id_;
      ch_ = std::move(other.ch_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  Clock::TickChan& C() const { return *ch_; }
  const std::shared_ptr<Clock::TickChan>& chan() const { return ch_; }
  void Stop() {
    if (clock_ != nullptr) std::exchange(clock_, nullptr)->Cancel(id_);
  }

 private:
  Clock* clock_ = nullptr;
  uint64_t id_ = 0;
  std::shared_ptr<Clock::TickChan> ch_;
};


namespace detail {

// Armed timers ordered by due time. Not thread-safe: each clock guards it.
class TimerSet {
 public:
  using Duration = Clock::Duration;
  uint64_t Add(Duration due, Duration period, std::shared_ptr<Clock::TickChan> ch);
  void Remove(uint64_t id);
  bool empty() const { return order_.empty(); }
  size_t size() const { return order_.size(); }
  Duration NextDue() const { return order_.begin()->first; }
  // Fires the earliest timer if it is due at `now`: sends `tick` (dropped
  // when the slot is full) and re-arms it when periodic. False when none is
  // due.
  bool FireNext(Duration now, Clock::TimePoint tick);

 private:
  struct Entry {
    Duration due;
    Duration period;
    std::shared_ptr<Clock::TickChan> ch;
  };
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> entries_;
  std::set<std::pair<Duration, uint64_t>> order_;
};

}  // namespace detail

// The real clock. Its timer thread starts with the first timer and never
// ends, so a RealClock must never be destroyed: use SystemClock().
class RealClock final : public Clock {
 public:
  TimePoint Now() const override;

 protected:
  uint64_t Schedule(Duration delay, Duration period, std::shared_ptr<TickChan> ch) override;
  void Cancel(uint64_t id) override;

 private:
  static Duration SteadyNow();
  void Run();

  Mutex mu_;  // the kit's lock: contended schedules show in the profiles
  std::condition_variable changed_;
  bool started_ = false;      // guarded by mu_
  detail::TimerSet timers_;  // guarded by mu_
};

Clock& SystemClock();

class ManualClock final : public Clock {
 public:
  // Starts at a fixed, whole-second wall-clock time unless told otherwise.
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() const override;
  void Advance(Duration d);
  size_t Timers() const;
  void WaitForTimers(size_t n) const;

 protected:
  uint64_t Schedule(Duration delay, Duration period, std::shared_ptr<TickChan> ch) override;
  void Cancel(uint64_t id) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable armed_;
  Duration now_;            // guarded by mu_ (since the epoch)
  detail::TimerSet timers_;  // guarded by mu_
};

}  // namespace zq::core::sync
