/*
 * A ticker that fans ticks out to named subscribers. New starts a task whose Run first waits for
 * the phase set by offset. It then delivers each tick of a periodic clock timer to the queue of
 * every started subscriber, taking out an unread tick first and counting it as dropped. All
 * subscriber state is guarded by the owning ticker's mux_, which Subscriber methods lock through
 * owner_. Stop fires stop_, which ends the loop and stops the timer. finish_ fires once the ticker
 * is stopped and no subscriber is left.
 */
#include "core/varadede/ticker.h"

#include <fmt/format.h>

#include "core/sync/select.h"
#include "core/sync/task.h"
#include "process/fault.h"

namespace zq::core::varadede {

Subscriber::Subscriber(std::shared_ptr<Ticker> owner, std::string name, uint64_t dropped)
    : owner_(std::move(owner)), name_(std::move(name)), dropped_(dropped) {}

// Sets started_, which FanOut needs before it delivers; a subscriber that never calls C() gets no
// ticks and no drops.
std::shared_ptr<TickChan> Subscriber::C() {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  started_ = true;
  return ch_;
}

void Subscriber::Unsubscribe() {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  if (!unsubscribed_) {
    unsubscribed_ = true;
    auto it = owner_->subscribers_.find(name_);
    if (it != owner_->subscribers_.end() && it->second.get() == this) {
      auto keep = std::move(it->second);  // the caller may hold the only other reference
      owner_->subscribers_.erase(it);
    }
  }
  // Repeated calls are harmless: closing and removal are each guarded by a flag.
  if (!ch_closed_) {
    ch_closed_ = true;
    ch_->close();
  }
  // Removing the last subscriber after Stop is what fires finish_.
  owner_->MaybeFinishLocked();
}

Ticker::Ticker(Duration interval, Duration offset, sync::Clock& clock)
    : interval_(interval), offset_(offset), clock_(clock) {}

std::shared_ptr<Ticker> New(Ticker::Duration interval, Ticker::Duration offset,
                            sync::Clock& clock) {
  if (interval <= Ticker::Duration::zero()) throw process::Fault("varadede: non-positive interval");
  std::shared_ptr<Ticker> t(new Ticker(interval, offset, clock));
  // The task holds a shared_ptr, so the ticker lives at least until Run returns.
  sync::StartTask("ticker", [t] { t->Run(); });
  return t;
}

std::shared_ptr<Subscriber> Ticker::Subscribe(const std::string& name) { return Add(name, false); }

std::shared_ptr<Subscriber> Ticker::DrySubscribe(const std::string& name) {
  return Add(name, true);
}

std::shared_ptr<Subscriber> Ticker::Add(const std::string& name, bool dry) {
  std::lock_guard<std::mutex> lock(mux_);
  uint64_t carried = 0;
  auto it = subscribers_.find(name);
  if (it != subscribers_.end()) {
    Subscriber& old = *it->second;
    // A resubscribed name keeps the drop count of the subscription it replaces.
    carried = old.dropped_;
    if (!old.ch_closed_) {
      old.ch_closed_ = true;
      old.ch_->close();
    }
    // Even when its queue was already closed (a dry or ended subscription):
    // its own later Unsubscribe must leave the new entry alone.
    old.unsubscribed_ = true;
  }
  auto sub = std::make_shared<Subscriber>(shared_from_this(), name, carried);
  // A dry subscription, or any made after Stop, starts with a closed queue. It stays listed,
  // however, and finish_ waits for its Unsubscribe.
  if (stop_closed_ || dry) {
    sub->ch_closed_ = true;
    sub->ch_->close();
  }
  subscribers_[name] = sub;
  return sub;
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> lock(mux_);
  // A second Stop returns here without firing anything again.
  if (stop_closed_) return;
  stop_closed_ = true;
  stop_->Fire();
  // timer_ is set only once Run has armed the periodic timer; a Stop before that is caught by
  // Run's stop_closed_ check under the same lock.
  if (timer_) timer_->Stop();
  MaybeFinishLocked();
}

bool Ticker::Stopped() const {
  std::lock_guard<std::mutex> lock(mux_);
  return stop_closed_;
}

bool Ticker::IsSubscribed(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mux_);
  return subscribers_.count(name) > 0;
}

uint64_t Ticker::Dropped() const {
  std::lock_guard<std::mutex> lock(mux_);
  return dropped_;
}

std::map<std::string, uint64_t> Ticker::DroppedDetails() const {
  std::lock_guard<std::mutex> lock(mux_);
  std::map<std::string, uint64_t> out;
  for (const auto& [name, sub] : subscribers_) out[name] = sub->dropped_;
  out["ticker"] = dropped_;
  return out;
}

std::string Ticker::String() const {
  std::lock_guard<std::mutex> lock(mux_);
  std::string subs;
  for (const auto& [name, sub] : subscribers_) {  // the map keeps names sorted
    if (!subs.empty()) subs += ',';
    subs += fmt::format("{}(chClosed:{})", name, sub->ch_closed_);
  }
  return fmt::format("varadede.ticker{{subscribers:{{{}}}, stopChClosed:{}, finishChClosed:{}, dropped:{}}}",
                     subs, stop_closed_, finish_closed_, dropped_);
}

void Ticker::Run() {
  // A negative offset skips the phase wait and the immediate first delivery.
  const bool phased = offset_ >= Duration::zero();
  if (phased) {
    // Wait for the phase: wall time modulo interval equal to offset.
    const int64_t interval = interval_.count();
    const int64_t offset = offset_.count();
    // Example in Duration counts: interval 60 and offset 10 at remainder 55 waits 60 + 10 - 55 =
    // 15; at remainder 3 it waits 7.
    int64_t r = clock_.Now().time_since_epoch().count() % interval;
    // % is negative before the epoch; adding interval moves r into [0, interval).
    if (r < 0) r += interval;
    if (r != offset) {
      sync::Timer phase = clock_.NewTimer(Duration(r < offset ? offset - r : interval + offset - r));
      // A Stop during the phase wait ends it early, and the locked check below then closes
      // everything.
      sync::Select().Recv(phase.C(), [](std::optional<Tick>) {}).On(*stop_, [] {}).Wait();
    }
  }

  sync::Timer periodic = clock_.NewTicker(interval_);
  const std::shared_ptr<TickChan> ticks = periodic.chan();
  {
    std::lock_guard<std::mutex> lock(mux_);
    if (stop_closed_) {
      periodic.Stop();
      CloseAllLocked();
      return;
    }
    timer_.emplace(std::move(periodic));
  }

  // After the phase wait, a tick is delivered at once, at the aligned time.
  if (phased && !stop_->IsSet()) FanOut(clock_.Now());
  bool stopped = false;
  while (!stopped) {
    sync::Select()
        .On(*stop_, [&] { stopped = true; })
        .Recv(*ticks, [&](std::optional<Tick> t) {
          if (t) FanOut(*t);
        })
        .Wait();
  }

  std::lock_guard<std::mutex> lock(mux_);
  CloseAllLocked();
  timer_.reset();  // the clock is not touched after the task ends
}

void Ticker::FanOut(Tick tick) {
  std::lock_guard<std::mutex> lock(mux_);
  for (auto& [name, sub] : subscribers_) {
    if (!sub->started_ || sub->ch_closed_) continue;
    // The older unread tick is counted per subscriber and in the ticker total, and the new tick
    // takes its place.
    if (sub->ch_->try_recv()) {
      ++sub->dropped_;
      ++dropped_;
    }
    sub->ch_->try_send(tick);
  }
}

// Closes queues but keeps the entries, so names stay subscribed until each one unsubscribes.
void Ticker::CloseAllLocked() {
  for (auto& [name, sub] : subscribers_) {
    if (!sub->ch_closed_) {
      sub->ch_closed_ = true;
      sub->ch_->close();
    }
  }
}

void Ticker::MaybeFinishLocked() {
  // Fires once, after Stop and after the last subscriber leaves, whichever of the two happens
  // last.
  if (stop_closed_ && !finish_closed_ && subscribers_.empty()) {
    finish_closed_ = true;
    finish_->Fire();
  }
}

}  // namespace zq::core::varadede
