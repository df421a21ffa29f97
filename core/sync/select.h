// Select: wait on several queues and events at once, with an optional
// deadline; the first ready case runs.
//
//   Select()
//       .Recv(*ticks, [&](std::optional<Clock::TimePoint> t) { ... })
//       .Recv(*items, [&](std::optional<Item> item) { ... })
//       .On(*stop, [&] { done = true; })
//       .WaitFor(5s);
//
// Contract:
// - Recv case: ready when the queue holds an item (the function gets it) or
//   is closed and drained (the function gets an empty optional). A closed
//   queue stays ready, so a loop should stop selecting on it.
// - RecvMany case: ready like Recv; it appends what the queue holds, up to
//   its bound, to the caller's vector under one lock (one receive for what
//   waits, not one per item) and gets how many it appended, 0 once the
//   queue is closed and drained.
// - Send case: ready when the queue has room (the function gets true, the
//   value was queued) or is closed (false, the value was dropped).
// - On case: ready once the event is set.
// - Exactly one ready case runs per Wait*, chosen from a random starting
//   point, so a queue that is always ready cannot starve the other cases.
// - Wait() blocks until a case runs and returns its index (order of adding).
//   WaitFor/WaitUntil return kTimeout, running nothing, when the deadline
//   passes first; Try() never blocks. Deadlines are real (steady) time; for
//   time that tests control, select on a timer of the injected Clock.
// - The case functions run on the calling thread, with no lock held.
// - A Select object is built for one wait; it may be waited on again, but
//   the queues and events it names must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "core/sync/chan.h"
#include "core/sync/event.h"
#include "core/sync/waiter.h"

namespace zq::core::sync {

class Select {
 public:
  static constexpr size_t kTimeout = std::numeric_limits<size_t>::max();

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T, class F>
  Select& Recv(Chan<T>& ch, F&& fn) {
    cases_.push_back(Case{&ch, [&ch, fn = std::forward<F>(fn)]() mutable {
                            std::optional<T> item;
                            if (ch.poll_recv(item) == sync::Poll::kNotReady) return false;
                            fn(std::move(item));
                            return true;
                          }});
    return *this;
  }

  // REQUIRES: max >= 1; `out` outlives the Select.
  template <class T, class F>
  Select& RecvMany(Chan<T>& ch, std::vector<T>& out, size_t max, F&& fn) {
    cases_.push_back(Case{&ch, [&ch, &out, max, fn = std::forward<F>(fn)]() mutable {
                            const size_t before = out.size();
                            if (ch.poll_recv_many(out, max) == sync::Poll::kNotReady) return false;
                            fn(out.size() - before);
                            return true;
                          }});
    return *this;
  }

  template <class T, class F>
  Select& Send(Chan<T>& ch, T value, F&& fn) {
    cases_.push_back(Case{&ch, [&ch, v = std::move(value), fn = std::forward<F>(fn)]() mutable {
                            sync::Poll p = ch.poll_send(v);
                            if (p == sync::Poll::kNotReady) return false;
                            fn(p == sync::Poll::kReady);
                            return true;
                          }});
    return *this;
  }

  template <class F>
  Select& On(const Event& ev, F&& fn) {
    cases_.push_back(Case{&ev, [&ev, fn = std::forward<F>(fn)]() mutable {
                            if (!ev.IsSet()) return false;
                            fn();
                            return true;
                          }});
    return *this;
  }

  size_t Wait();
  size_t WaitFor(std::chrono::nanoseconds timeout);
  size_t WaitUntil(std::chrono::steady_clock::time_point deadline);
  size_t Try();

 private:
  struct Case {
    const Selectable* source;
    absl::AnyInvocable<bool()> attempt;  // runs the case when ready
  };

  size_t TryOnce();
  size_t Run(const std::optional<std::chrono::steady_clock::time_point>& deadline);

  std::vector<Case> cases_;
};

}  // namespace zq::core::sync
