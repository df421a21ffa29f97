/*
 * Clock's NewTimer, NewTicker and Sleep wrap a one-slot TickChan in a Timer after the concrete
 * clock's Schedule arms it, and the Timer later calls Cancel with the returned id.
 * detail::TimerSet keeps armed timers twice: by id in entries_, and as (due, id) pairs in order_,
 * from which FireNext takes the earliest due one. RealClock arms timers in steady time and fires
 * them from one detached thread, started by the first Schedule, that sleeps on changed_ until the
 * next due time and stamps ticks with wall-clock Now(). ManualClock keeps time in now_ and fires
 * timers only inside Schedule (already due) and Advance. Each clock guards its TimerSet and state
 * with its own mu_.
 */
#include "core/sync/clock.h"

#include <pthread.h>

#include <thread>

#include "process/fault.h"

namespace zq::core::sync {

Timer Clock::NewTimer(Duration delay) {
  // With one slot, FireNext's try_send drops a tick while the previous one is still unread.
  auto ch = std::make_shared<TickChan>(1);
  // A zero period marks a one-shot timer, which FireNext erases after it fires.
  uint64_t id = Schedule(delay, Duration::zero(), ch);
  return Timer(this, id, std::move(ch));
}

Timer Clock::NewTicker(Duration period) {
  // A period of zero or less would never move due past now in FireNext's re-arm loop, so it is
  // refused before anything is armed.
  if (period <= Duration::zero()) throw process::Fault("sync: non-positive ticker period");
  auto ch = std::make_shared<TickChan>(1);
  uint64_t id = Schedule(period, period, ch);
  return Timer(this, id, std::move(ch));
}

void Clock::Sleep(Duration d) {
  Timer t = NewTimer(d);
  // When t goes out of scope its Cancel finds no entry, because a one-shot timer is already
  // erased, and Remove ignores unknown ids.
  t.C().recv();
}

namespace detail {

uint64_t TimerSet::Add(Duration due, Duration period, std::shared_ptr<Clock::TickChan> ch) {
  // Ids start at 1 and only grow, so (due, id) pairs stay unique even when two timers share a due
  // time.
  uint64_t id = next_id_++;
  entries_.emplace(id, Entry{due, period, std::move(ch)});
  order_.emplace(due, id);
  return id;
}

void TimerSet::Remove(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // The stored due is used because a periodic timer's due changes each time it is re-armed.
  order_.erase({it->second.due, id});
  entries_.erase(it);
}

bool TimerSet::FireNext(Duration now, Clock::TimePoint tick) {
  if (order_.empty() || order_.begin()->first > now) return false;
  uint64_t id = order_.begin()->second;
  order_.erase(order_.begin());
  auto it = entries_.find(id);
  // entries_ and order_ hold the same ids, so this find cannot miss.
  Entry& e = it->second;
  e.ch->try_send(tick);
  if (e.period > Duration::zero()) {
    // A timer far behind skips the ticks it missed rather than bursting.
    do {
      // Example: period 1s, due 1s, now 3.5s gives 2s, 3s, 4s; one tick is sent and the timer is
      // re-armed at 4s.
      e.due += e.period;
    } while (e.due <= now);
    order_.emplace(e.due, id);
  } else {
    entries_.erase(it);
  }
  return true;
}

}  // namespace detail

Clock::TimePoint RealClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

uint64_t RealClock::Schedule(Duration delay, Duration period, std::shared_ptr<TickChan> ch) {
  std::lock_guard<Mutex> lock(mu_);
  if (!started_) {
    started_ = true;
    // The thread is started under mu_, so only one is ever started. It captures this and is
    // detached.
    std::thread([this] {
      pthread_setname_np(pthread_self(), "clock");
      Run();
    }).detach();
  }
  uint64_t id = timers_.Add(SteadyNow() + delay, period, std::move(ch));
  // Wakes Run so it recomputes its deadline if the new timer is due before the one it is waiting
  // for.
  changed_.notify_one();
  return id;
}

void RealClock::Cancel(uint64_t id) {
  std::lock_guard<Mutex> lock(mu_);
  timers_.Remove(id);
}

Clock::Duration RealClock::SteadyNow() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

void RealClock::Run() {
  // The lock is a std::mutex lock because changed_ is a std::condition_variable.
  std::unique_lock<std::mutex> lock = LockForWait(mu_);
  for (;;) {
    if (timers_.empty()) {
      changed_.wait(lock);
      continue;
    }
    Duration now = SteadyNow();
    if (timers_.NextDue() > now) {
      // NextDue is steady time since the epoch, so it is turned back into a steady_clock deadline.
      // The loop re-checks after every wake-up.
      changed_.wait_until(lock, std::chrono::steady_clock::time_point(
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        timers_.NextDue())));
      continue;
    }
    // One wall-clock stamp is shared by every timer that fires in this round, while due checks use
    // the steady now.
    TimePoint tick = Now();
    while (timers_.FireNext(now, tick)) {
    }
  }
}

Clock& SystemClock() {
  // Never destroyed: tasks may still use it while the process exits.
  static RealClock* clock = new RealClock();
  return *clock;
}

ManualClock::ManualClock(TimePoint start) : now_(start.time_since_epoch()) {}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return TimePoint(now_);
}

void ManualClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  Duration target = now_ + d;
  while (!timers_.empty() && timers_.NextDue() <= target) {
    // Each timer sees now_ equal to its own due time. The guard keeps now_ from moving backwards.
    if (timers_.NextDue() > now_) now_ = timers_.NextDue();
    timers_.FireNext(now_, TimePoint(now_));
  }
  now_ = target;
}

size_t ManualClock::Timers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size();
}

void ManualClock::WaitForTimers(size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  armed_.wait(lock, [&] { return timers_.size() >= n; });
}

uint64_t ManualClock::Schedule(Duration delay, Duration period, std::shared_ptr<TickChan> ch) {
  std::lock_guard<std::mutex> lock(mu_);
  // A negative delay is clamped, so no timer is ever due before now_.
  uint64_t id = timers_.Add(now_ + (delay > Duration::zero() ? delay : Duration::zero()), period,
                            std::move(ch));
  // A timer already due fires at once, as on the real clock.
  while (timers_.FireNext(now_, TimePoint(now_))) {
  }
  // Wakes every WaitForTimers caller, since each may wait for a different count.
  armed_.notify_all();
  return id;
}

void ManualClock::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  timers_.Remove(id);
}

}  // namespace zq::core::sync
