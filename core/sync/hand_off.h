// Batched hand-offs from a producer thread to its queues.
//
// A producer that sends many small items to a Chan (the decoder's query
// events, one per statement) can keep them back and send them a batch at a
// time: one lock and at most one wake-up of the receiver per batch instead
// of per item. Keeping items back is safe only where something promises to
// send them before the thread waits for more input: a loop that does opens
// a HandOffScope on its thread and calls FlushHandOffs() before each wait.
//
// Contract:
// - HandOffScope: while one is open on a thread, the HeldSends of that
//   thread hold items, up to their batch size; outside any scope they send
//   each item at once (as Chan::send). Scopes nest; closing one sends
//   everything the thread holds.
// - FlushHandOffs(): sends everything the calling thread holds, waiting like
//   Chan::send_many while a queue is full (the producer's back-pressure is
//   unchanged, it only comes a batch at a time). Costs a thread-local load
//   when nothing is held.
// - HeldSends<T>: one per thread (make it thread_local), for items to any
//   Chan<T>. Items of one thread reach a queue in the order they were
//   sent; a send to another queue first sends what is held for the last
//   one. Items a closed queue refuses are dropped, as Chan::send drops them.
// - A thread that ends sends what its HeldSends still hold.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "core/sync/chan.h"

namespace zq::core::sync {

namespace detail {

// A thread's holder of items; listed on the thread while it may hold some.
class Holder {
 public:
  virtual void SendHeld() = 0;

 protected:
  Holder() = default;
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Puts this holder on its thread's list (once until the next flush).
  void List();

 private:
  friend void FlushThread();
  Holder* next_ = nullptr;
  bool listed_ = false;
};

// Trivially destructible, so that it stays usable while a thread's other
// thread-locals (the holders among them) are destroyed.
struct ThreadHandOffs {
  int scopes = 0;
  Holder* listed = nullptr;
};
extern constinit thread_local ThreadHandOffs t_handOffs;

void FlushThread();

}  // namespace detail

inline bool HandOffsHeld() { return detail::t_handOffs.scopes > 0; }

inline void FlushHandOffs() {
  if (detail::t_handOffs.listed != nullptr) detail::FlushThread();
}

class HandOffScope {
 public:
  HandOffScope() { ++detail::t_handOffs.scopes; }
  ~HandOffScope() {
    FlushHandOffs();
    --detail::t_handOffs.scopes;
  }
  HandOffScope(const HandOffScope&) = delete;
  HandOffScope& operator=(const HandOffScope&) = delete;
};

template <class T>
class HeldSends final : public detail::Holder {
 public:
  explicit HeldSends(size_t batch) : batch_(batch == 0 ? 1 : batch) {}
  ~HeldSends() { SendHeld(); }

  void Send(const std::shared_ptr<Chan<T>>& chan, T v) {
    if (!HandOffsHeld()) {
      chan->send(std::move(v));
      return;
    }
    if (chan_ != chan) {
      SendHeld();
      chan_ = chan;
    }
    if (items_.empty()) {
      // Reserved once per thread: a batch never grows the vector.
      if (items_.capacity() < batch_) items_.reserve(batch_);
      List();
    }
    items_.push_back(std::move(v));
    if (items_.size() >= batch_) SendHeld();
  }

  void SendHeld() override {
    if (items_.empty()) return;
    chan_->send_many(items_);
    items_.clear();  // what a closed queue refused goes here
    chan_.reset();   // the queue is not kept alive by a thread that holds nothing for it
  }

  size_t held() const { return items_.size(); }

 private:
  const size_t batch_;
  std::shared_ptr<Chan<T>> chan_;
  std::vector<T> items_;
};

}  // namespace zq::core::sync
