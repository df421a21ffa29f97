// Chan<T>: a bounded, closable queue between tasks.
//
// Contract:
// - Capacity is fixed at construction. Capacity 0 is a rendezvous: a
//   blocking send returns only once a receiver has taken its item.
// - send() blocks while the queue is full and returns false, without
//   delivering, when the queue is or becomes closed. Sending after close is
//   normal during a stop and never a fault.
// - try_send() never blocks: false when full or closed. On a rendezvous
//   queue it succeeds only when a receiver is blocked in recv().
// - recv() blocks until an item arrives; once the queue is closed the items
//   still queued are handed out, then every recv() returns an empty optional.
//   try_recv() and recv_for() are the non-blocking and bounded forms; an
//   empty result from them means "nothing now", test closed() to tell apart.
// - recv_many() waits like recv() and then takes every queued item, up to a
//   bound, under one lock: a batch consumer pays one lock per batch, not one
//   per item. It returns 0 only once the queue is closed and drained;
//   try_recv_many() is its non-blocking form.
// - send_many() and try_send_many() are the batch forms of send() and
//   try_send(): the items go in, in order, under one lock per stretch of
//   room, with one wake-up of the receivers per stretch rather than one
//   per item. send_many() waits for room like send() and stops at close;
//   try_send_many() takes what fits now and leaves the rest. Both move
//   from the items they deliver and return how many they delivered.
//   try_send_copies() is try_send_many() for lists the sender keeps: it
//   copies their items, in order, while there is room.
// - A blocked receiver is woken once when an item arrives, not once per
//   item: the items behind the first one wait for the receiver it woke
//   (which wakes another blocked receiver if it leaves items behind).
// - close() is idempotent and wakes every blocked sender and receiver and
//   every select() waiting on the queue.
// - Blocked senders and receivers are woken after the queue's lock is
//   released, not while it is held: a woken thread on another core then
//   finds the lock free instead of running only to block on it. (select()
//   waiters are still notified under the lock, which is what keeps a
//   waiter alive while it is notified; see waiter.h.)
// - All operations are thread-safe. Queues shared by tasks are held as
//   std::shared_ptr<Chan<T>> so that either side may outlive the other.
// - Rendezvous queues and select(): a select receive case takes an item from
//   a sender blocked in send(); a select send case hands an item to a
//   receiver blocked in recv(). Two selects never meet on a rendezvous queue.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/sync/mutex.h"
#include "core/sync/wait_profile.h"
#include "core/sync/waiter.h"

namespace zq::core::sync {

// Result of one non-blocking attempt, as select() needs it.
enum class Poll { kReady, kNotReady, kClosed };

namespace detail {

// Ring buffer that grows (doubling) up to a bound and then reuses its
// storage, so a queue in steady use does not allocate per item.
template <class T>
class Ring {
 public:
  explicit Ring(size_t bound) : bound_(bound == 0 ? 1 : bound) {}
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  template <class U>
  void push(U&& v) {  // a T, moved or copied
    if (size_ == buf_.size()) Grow();
    size_t i = head_ + size_;
    if (i >= buf_.size()) i -= buf_.size();
    buf_[i].emplace(std::forward<U>(v));
    ++size_;
  }
  T pop() {
    T v = std::move(front());
    drop_front();
    return v;
  }
  T& front() { return *buf_[head_]; }
  void drop_front() {
    buf_[head_].reset();
    if (++head_ == buf_.size()) head_ = 0;
    --size_;
  }
  // Removes the newest item (a rendezvous sender withdrawing its offer).
  void pop_back() {
    size_t i = head_ + size_ - 1;
    if (i >= buf_.size()) i -= buf_.size();
    buf_[i].reset();
    --size_;
  }

 private:
  void Grow() {
    size_t n = buf_.empty() ? 4 : buf_.size() * 2;
    if (n > bound_) n = bound_;
    std::vector<std::optional<T>> next(n);
    for (size_t k = 0; k < size_; ++k) {
      size_t i = head_ + k;
      if (i >= buf_.size()) i -= buf_.size();
      next[k] = std::move(buf_[i]);
    }
    buf_ = std::move(next);
    head_ = 0;
  }

  size_t bound_;
  std::vector<std::optional<T>> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace detail

template <class T>
class Chan final : public Selectable {
 public:
  explicit Chan(size_t capacity) : cap_(capacity), ring_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  bool send(T v) {
    BlockTimer blocked;  // before the lock: records once it is released
    Wakeups wake(*this);  // likewise: wakes the others once it is released
    std::unique_lock<std::mutex> lock = LockForWait(mu_);
    if (cap_ == 0) return SendRendezvous(lock, std::move(v), blocked, wake);
    while (!closed_ && ring_.size() >= cap_) {
      blocked.Start();
      ++send_waiting_;
      not_full_.wait(lock);
      --send_waiting_;
    }
    if (closed_) return false;
    PushLocked(std::move(v), wake);
    return true;
  }

  bool try_send(T v) { return poll_send(v) == Poll::kReady; }

  size_t send_many(std::vector<T>& items) {
    if (cap_ == 0) return SendEach(items, false);
    BlockTimer blocked;
    Wakeups wake(*this);
    std::unique_lock<std::mutex> lock = LockForWait(mu_);
    size_t n = 0;
    while (n < items.size()) {
      while (!closed_ && ring_.size() >= cap_) {
        // The receivers of what went in must be woken before this one
        // waits for them to make room.
        if (wake.Pending()) {
          lock.unlock();
          wake.Fire();
          lock.lock();
          continue;
        }
        blocked.Start();
        ++send_waiting_;
        not_full_.wait(lock);
        --send_waiting_;
      }
      if (closed_) break;
      n += PushManyLocked(items, n, wake);
    }
    return n;
  }

  size_t try_send_many(std::vector<T>& items) {
    if (cap_ == 0) return SendEach(items, true);
    Wakeups wake(*this);
    std::lock_guard<Mutex> lock(mu_);
    if (closed_) return 0;
    return PushManyLocked(items, 0, wake);
  }

  // try_send_many for items the sender keeps: copies the items of each
  // list in turn, in order, while there is room, under one lock; returns
  // how many it delivered.
  size_t try_send_copies(std::span<const std::span<const T>> lists) {
    if (cap_ == 0) {
      size_t n = 0;
      for (const std::span<const T>& list : lists) {
        for (const T& v : list) {
          if (!try_send(T(v))) return n;
          ++n;
        }
      }
      return n;
    }
    Wakeups wake(*this);
    std::lock_guard<Mutex> lock(mu_);
    if (closed_) return 0;
    const bool wasEmpty = ring_.empty();
    size_t n = 0;
    for (const std::span<const T>& list : lists) {
      const size_t take = std::min(cap_ - ring_.size(), list.size());
      for (size_t i = 0; i < take; ++i) ring_.push(list[i]);
      n += take;
      if (take < list.size()) break;
    }
    if (n == 0) return 0;
    if (recv_waiting_ > 0 && wasEmpty) ++wake.receivers;
    waiters_.NotifyAll();
    return n;
  }

  std::optional<T> recv() {
    BlockTimer blocked;
    Wakeups wake(*this);
    std::unique_lock<std::mutex> lock = LockForWait(mu_);
    if (!ring_.empty()) return PopLocked(wake);
    if (!closed_) blocked.Start();
    BeginRecvWait();
    while (ring_.empty() && !closed_) not_empty_.wait(lock);
    --recv_waiting_;
    if (ring_.empty()) return std::nullopt;
    return PopLocked(wake);
  }

  // REQUIRES: max >= 1. Appends to `out`: with room reserved there for
  // `max` more items, nothing is allocated while the lock is held.
  size_t recv_many(std::vector<T>& out, size_t max) {
    BlockTimer blocked;
    Wakeups wake(*this);
    std::unique_lock<std::mutex> lock = LockForWait(mu_);
    if (ring_.empty()) {
      if (!closed_) blocked.Start();
      BeginRecvWait();
      while (ring_.empty() && !closed_) not_empty_.wait(lock);
      --recv_waiting_;
    }
    return TakeLocked(out, max, wake);
  }

  // The non-blocking form: 0 when nothing is queued now.
  size_t try_recv_many(std::vector<T>& out, size_t max) {
    Wakeups wake(*this);
    std::lock_guard<Mutex> lock(mu_);
    return TakeLocked(out, max, wake);
  }

  std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    BlockTimer blocked;
    Wakeups wake(*this);
    std::unique_lock<std::mutex> lock = LockForWait(mu_);
    if (!ring_.empty()) return PopLocked(wake);
    if (!closed_ && timeout > std::chrono::nanoseconds::zero()) blocked.Start();
    BeginRecvWait();
    while (ring_.empty() && !closed_) {
      if (not_empty_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    --recv_waiting_;
    if (ring_.empty()) return std::nullopt;
    return PopLocked(wake);
  }

  std::optional<T> try_recv() {
    Wakeups wake(*this);
    std::lock_guard<Mutex> lock(mu_);
    if (ring_.empty()) return std::nullopt;
    return PopLocked(wake);
  }

  void close() {
    {
      std::lock_guard<Mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      waiters_.NotifyAll();
    }
    // Every waiter re-checks closed_ under the lock, which it finds set.
    not_empty_.notify_all();
    not_full_.notify_all();
    handed_.notify_all();
  }

  bool closed() const {
    std::lock_guard<Mutex> lock(mu_);
    return closed_;
  }

  // Items queued now (on a rendezvous queue: an offer not yet taken).
  size_t size() const {
    std::lock_guard<Mutex> lock(mu_);
    return ring_.size();
  }

  size_t capacity() const { return cap_; }

  // select() plumbing. poll_recv fills `out` when kReady; kClosed means
  // closed and drained. poll_send moves from `v` only when kReady.
  Poll poll_recv(std::optional<T>& out) {
    Wakeups wake(*this);
    std::lock_guard<Mutex> lock(mu_);
    if (!ring_.empty()) {
      out.emplace(PopLocked(wake));
      return Poll::kReady;
    }
    return closed_ ? Poll::kClosed : Poll::kNotReady;
  }

  // The batch form of poll_recv: kReady once it appended up to `max`
  // queued items to `out` (REQUIRES: max >= 1), under one lock.
  Poll poll_recv_many(std::vector<T>& out, size_t max) {
    Wakeups wake(*this);
    std::lock_guard<Mutex> lock(mu_);
    if (TakeLocked(out, max, wake) > 0) return Poll::kReady;
    return closed_ ? Poll::kClosed : Poll::kNotReady;
  }

  Poll poll_send(T& v) {
    Wakeups wake(*this);
    std::lock_guard<Mutex> lock(mu_);
    if (closed_) return Poll::kClosed;
    bool room = cap_ == 0 ? (ring_.empty() && recv_waiting_ > 0) : ring_.size() < cap_;
    if (!room) return Poll::kNotReady;
    PushLocked(std::move(v), wake);
    if (cap_ == 0) ++deposits_;
    return Poll::kReady;
  }

  void AddWaiter(Waiter* w) const override {
    std::lock_guard<Mutex> lock(mu_);
    waiters_.Add(w);
  }
  void RemoveWaiter(Waiter* w) const override {
    std::lock_guard<Mutex> lock(mu_);
    waiters_.Remove(w);
  }

 private:
  // The condition-variable wake-ups one operation decided on under the
  // lock, made when it is destroyed: declared before the lock, it outlives
  // it. An operation that waits after deciding on some fires them first
  // (a sender waiting on the very receivers it has to wake).
  class Wakeups {
   public:
    explicit Wakeups(Chan& c) : c_(c) {}
    Wakeups(const Wakeups&) = delete;
    Wakeups& operator=(const Wakeups&) = delete;
    ~Wakeups() { Fire(); }
    bool Pending() const { return receivers + senders > 0 || offerTaken; }
    void Fire() {
      for (; receivers > 0; --receivers) c_.not_empty_.notify_one();
      for (; senders > 0; --senders) c_.not_full_.notify_one();
      if (offerTaken) c_.handed_.notify_all();
      offerTaken = false;
    }
    size_t receivers = 0;  // to wake on not_empty_
    size_t senders = 0;    // to wake on not_full_
    bool offerTaken = false;  // rendezvous: wake every sender on handed_

   private:
    Chan& c_;
  };

  // The slot holds at most one offer; the k-th offer is taken by the k-th
  // pop, so a sender knows its item was taken once taken_ reaches its
  // ticket.
  bool SendRendezvous(std::unique_lock<std::mutex>& lock, T&& v, BlockTimer& blocked, Wakeups& wake) {
    while (!closed_ && !ring_.empty()) {
      blocked.Start();
      ++send_waiting_;
      not_full_.wait(lock);
      --send_waiting_;
    }
    if (closed_) return false;
    PushLocked(std::move(v), wake);
    uint64_t ticket = ++deposits_;
    if (!closed_ && taken_ < ticket) {
      blocked.Start();
      // The receiver this offer is for has to be woken before waiting on it.
      lock.unlock();
      wake.Fire();
      lock.lock();
    }
    while (!closed_ && taken_ < ticket) handed_.wait(lock);
    if (taken_ >= ticket) return true;
    // Closed before anyone took it: withdraw the offer, it was not delivered.
    ring_.pop_back();
    --deposits_;
    return false;
  }

  void BeginRecvWait() {
    ++recv_waiting_;
    // A select send case on a rendezvous queue waits for a receiver.
    if (cap_ == 0) waiters_.NotifyAll();
  }

  void PushLocked(T&& v, Wakeups& wake) {
    ring_.push(std::move(v));
    // Receivers wait only on an empty queue: one arriving item wakes one of
    // them, and the items behind it find that one awake (see AfterPops).
    // A receiver already woken still counts in recv_waiting_ until it runs,
    // so notifying on every item would only repeat the wake-up.
    if (recv_waiting_ > 0 && ring_.size() == 1) ++wake.receivers;
    waiters_.NotifyAll();
  }

  // Pushes items[from...] while there is room, then wakes the receivers
  // once; returns how many went in.
  size_t PushManyLocked(std::vector<T>& items, size_t from, Wakeups& wake) {
    const bool wasEmpty = ring_.empty();
    size_t n = 0;
    for (size_t i = from; i < items.size() && ring_.size() < cap_; ++i, ++n) ring_.push(std::move(items[i]));
    if (n == 0) return 0;
    if (recv_waiting_ > 0 && wasEmpty) ++wake.receivers;
    waiters_.NotifyAll();
    return n;
  }

  // A rendezvous queue hands items over one by one.
  size_t SendEach(std::vector<T>& items, bool tryOnly) {
    size_t n = 0;
    for (T& v : items) {
      if (!(tryOnly ? try_send(std::move(v)) : send(std::move(v)))) break;
      ++n;
    }
    return n;
  }

  size_t TakeLocked(std::vector<T>& out, size_t max, Wakeups& wake) {
    size_t n = 0;
    for (; n < max && !ring_.empty(); ++n) {
      // Moved out only once it has its place in `out`: a throwing append
      // leaves the item queued.
      out.push_back(std::move(ring_.front()));
      ring_.drop_front();
    }
    if (n > 0) AfterPops(n, wake);
    return n;
  }

  T PopLocked(Wakeups& wake) {
    T v = ring_.pop();
    AfterPops(1, wake);
    return v;
  }

  // After n items left the queue: their senders and room for n more, and
  // what is still queued for the next blocked receiver.
  void AfterPops(size_t n, Wakeups& wake) {
    if (cap_ == 0) {
      taken_ += n;
      wake.offerTaken = true;
    }
    wake.senders += std::min(n, send_waiting_);
    if (recv_waiting_ > 0 && !ring_.empty()) ++wake.receivers;
    waiters_.NotifyAll();
  }

  const size_t cap_;
  mutable Mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable handed_;  // rendezvous: an offer was taken
  detail::Ring<T> ring_;            // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  size_t recv_waiting_ = 0;         // guarded by mu_
  size_t send_waiting_ = 0;         // guarded by mu_
  uint64_t deposits_ = 0;           // guarded by mu_ (rendezvous only)
  uint64_t taken_ = 0;              // guarded by mu_ (rendezvous only)
  mutable WaiterList waiters_;      // guarded by mu_
};

}  // namespace zq::core::sync
