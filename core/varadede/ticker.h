// Ticker: one periodic clock, aligned to a phase of the wall clock, whose
// ticks are fanned out to named subscribers.
//
// Contract:
// - New(interval, offset, clock) starts the ticker's task. With offset >= 0
//   the task first waits until wall time modulo interval equals offset, then
//   ticks at once and every interval after. With interval and offset of one
//   second it ticks on every whole second.
// - Each subscriber has a tick queue of one slot that always holds the newest
//   tick: a tick that replaces an unread one counts as dropped, for the
//   subscriber and for the ticker. Delivery never waits.
// - Ticks reach a subscriber only after its first C() call.
// - Subscribe(name) again for a name in use replaces the older subscription:
//   its queue is closed, it counts as left (its own later Unsubscribe touches
//   nothing of the new one) and its drop count carries over.
// - DrySubscribe(name): a subscription whose queue is closed from the start;
//   it takes no ticks but holds the finish signal back until it leaves.
// - Stop() ends ticking (idempotent); every open queue is then closed.
//   FinishCh() fires once the ticker is stopped and every subscriber has
//   unsubscribed, whichever happens last.
// - All methods are thread-safe; one lock serialises every call and the
//   fan-out of each tick, so no call sees a half-delivered tick.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/sync/event.h"

namespace zq::core::varadede {

using Tick = sync::Clock::TimePoint;
using TickChan = sync::Chan<Tick>;

class Ticker;

class Subscriber {
 public:
  Subscriber(std::shared_ptr<Ticker> owner, std::string name, uint64_t dropped);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Marks the subscription started and returns its tick queue.
  std::shared_ptr<TickChan> C();
  const std::string& Name() const { return name_; }
  void Unsubscribe();

 private:
  friend class Ticker;
  const std::shared_ptr<TickChan> ch_ = std::make_shared<TickChan>(1);
  const std::shared_ptr<Ticker> owner_;
  const std::string name_;
  // Guarded by the owner's lock.
  bool started_ = false;
  bool ch_closed_ = false;
  bool unsubscribed_ = false;
  uint64_t dropped_ = 0;
};

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  using Duration = sync::Clock::Duration;

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  std::shared_ptr<Subscriber> Subscribe(const std::string& name);
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name);
  void Stop();
  const std::shared_ptr<sync::Event>& FinishCh() const { return finish_; }
  const std::shared_ptr<sync::Event>& StopCh() const { return stop_; }
  bool Stopped() const;
  bool IsSubscribed(const std::string& name) const;
  // Ticks replaced before their subscriber read them, in total.
  uint64_t Dropped() const;
  // Every current subscriber's drop count, plus "ticker" with the total.
  std::map<std::string, uint64_t> DroppedDetails() const;
  // Diagnostic text form.
  std::string String() const;

 private:
  friend class Subscriber;
  friend std::shared_ptr<Ticker> New(Duration, Duration, sync::Clock&);

  Ticker(Duration interval, Duration offset, sync::Clock& clock);
  std::shared_ptr<Subscriber> Add(const std::string& name, bool dry);
  void Run();
  void FanOut(Tick tick);
  void CloseAllLocked();
  void MaybeFinishLocked();

  const Duration interval_;
  const Duration offset_;
  sync::Clock& clock_;
  const std::shared_ptr<sync::Event> stop_ = std::make_shared<sync::Event>();
  const std::shared_ptr<sync::Event> finish_ = std::make_shared<sync::Event>();

  mutable std::mutex mux_;
  // Guarded by mux_.
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers_;
  std::optional<sync::Timer> timer_;
  bool stop_closed_ = false;
  bool finish_closed_ = false;
  uint64_t dropped_ = 0;
};

// Makes a ticker and starts its task. Durations in nanoseconds; interval > 0.
std::shared_ptr<Ticker> New(Ticker::Duration interval, Ticker::Duration offset,
                            sync::Clock& clock = sync::SystemClock());

}  // namespace zq::core::varadede
