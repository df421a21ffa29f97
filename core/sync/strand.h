// StrandPool and Strand: many ordered work queues served by a fixed set of
// threads, for work that comes in per owner (a connection, say) and must be
// handled in order, where a thread per owner would be too many threads.
//
// Contract:
// - A StrandPool runs `threads` (at least 1) tasks. It runs the strands
//   that have work; a strand with nothing queued costs no thread.
// - Strand<T>: a bounded queue of items and a handler. Items are handled in
//   the order they were sent, by one pool thread at a time, never two at
//   once. Between runs a strand may move to another thread; everything its
//   handler wrote is visible to the next run.
// - Send(item) blocks while `capacity` items are queued and returns false,
//   dropping the item, once the strand is closed or has ended. TrySend
//   never blocks.
// - Close() never blocks: the items queued are still handled, then the
//   strand ends. Senders waiting on a full queue are released (false).
// - The handler returns false to end the strand at once; the items still
//   queued are dropped.
// - When the strand ends, `onEnd` runs once on a pool thread; then the
//   handler and onEnd are released, so they may hold the strand's owner
//   without a lasting reference cycle.
// - A strand handles at most kStrandBatch items in a row before it lets the
//   other strands with work have the thread.
// - The pool threads run in a hand-off scope (hand_off.h): what a handler
//   holds back to send in batches (the decoders' events) goes out at the
//   end of each run, before the strand can run on another thread, and
//   before and after onEnd. (onEnd itself must send what it holds before
//   it signals anyone that the strand is done.)
// - A handler that blocks (on a full queue of its own) holds its pool
//   thread meanwhile; whatever it waits for must not need the pool.
// - A fault escaping a handler or onEnd ends the process as a task fault
//   does: handlers catch their own.
// - The pool must outlive its strands. Destroying it stops taking new runs
//   and joins its threads once the runs already queued have returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "core/sync/chan.h"
#include "core/sync/hand_off.h"
#include "core/sync/task.h"

namespace zq::core::sync {

inline constexpr size_t kStrandBatch = 32;

class StrandPool {
 public:
  class Runnable {
   public:
    virtual ~Runnable() = default;
    virtual void Run() = 0;
  };

  // Threads are named "<name>-<n>". threads 0 counts as 1.
  StrandPool(size_t threads, const std::string& name);
  ~StrandPool();
  StrandPool(const StrandPool&) = delete;
  StrandPool& operator=(const StrandPool&) = delete;

  size_t threads() const { return tasks_.size(); }
  // Queues a run; never blocks.
  void Post(std::shared_ptr<Runnable> r);

 private:
  std::shared_ptr<Chan<std::shared_ptr<Runnable>>> ready_;
  std::vector<Task> tasks_;
};

template <class T>
class Strand final : public StrandPool::Runnable, public std::enable_shared_from_this<Strand<T>> {
 public:
  using Handler = absl::AnyInvocable<bool(T&)>;
  using OnEnd = absl::AnyInvocable<void()>;

  static std::shared_ptr<Strand> Make(StrandPool& pool, size_t capacity, Handler handle, OnEnd onEnd) {
    return std::shared_ptr<Strand>(new Strand(pool, capacity, std::move(handle), std::move(onEnd)));
  }

  bool Send(T item) {
    if (!queue_.send(std::move(item))) return false;
    Wake();
    return true;
  }
  bool TrySend(T item) {
    if (!queue_.try_send(std::move(item))) return false;
    Wake();
    return true;
  }
  void Close() {
    queue_.close();
    Wake();
  }
  bool Closed() const { return queue_.closed(); }
  size_t Queued() const { return queue_.size(); }

  void Run() override {
    for (size_t n = 0; n < kStrandBatch; ++n) {
      // Read before taking: once closed, nothing more can be queued, so an
      // empty take then means drained.
      const bool closed = queue_.closed();
      std::optional<T> item = queue_.try_recv();
      if (!item) {
        if (closed) return End();
        // What the handler held goes before another thread may run the
        // strand: its items' results keep their order.
        FlushHandOffs();
        scheduled_.store(false);
        // A Send that queued meanwhile saw the strand scheduled and did not
        // wake it: take the run back unless another wake already did.
        if ((queue_.size() == 0 && !queue_.closed()) || scheduled_.exchange(true)) return;
        continue;
      }
      if (!handle_(*item)) {
        queue_.close();
        while (queue_.try_recv()) {
        }
        return End();
      }
    }
    FlushHandOffs();
    pool_.Post(this->shared_from_this());
  }

 private:
  Strand(StrandPool& pool, size_t capacity, Handler handle, OnEnd onEnd)
      : pool_(pool), queue_(capacity), handle_(std::move(handle)), onEnd_(std::move(onEnd)) {}

  void Wake() {
    if (!scheduled_.exchange(true)) pool_.Post(this->shared_from_this());
  }

  // scheduled_ stays set: nothing runs an ended strand again.
  void End() {
    FlushHandOffs();
    Handler handle = std::move(handle_);
    OnEnd onEnd = std::move(onEnd_);
    if (onEnd) onEnd();
    FlushHandOffs();
  }

  StrandPool& pool_;
  Chan<T> queue_;
  std::atomic<bool> scheduled_{false};  // queued on the pool or running
  Handler handle_;                      // used by the run in progress only
  OnEnd onEnd_;
};

}  // namespace zq::core::sync
