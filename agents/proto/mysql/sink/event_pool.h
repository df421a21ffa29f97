// EventPool: query events that come back when their last consumer lets go,
// so the decoder reuses them (and the capacity of their strings) instead
// of allocating every event afresh on its thread and freeing it on the
// consumer's.
//
// Contract:
// - Take() is called by one thread only (the pool of a decoder thread is
//   that thread's, see ThreadEventPool). It gives an event with every field
//   at its default, recycled when one has come back, new otherwise.
// - The shared pointer it returns is an ordinary one to its holders: copy
//   it, hand it to other threads, keep weak pointers. When the last strong
//   and weak reference is gone, on whichever thread, the event goes back to
//   the pool it came from; the pool lives as long as any of its events.
// - At most kKept events wait in a pool; more are freed. A recycled event
//   keeps string capacity up to kKeptCapacity bytes per string.
// - A recycled event costs no allocation at all (its reference count lives
//   in its pool node).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "agents/proto/mysql/sink/query_event.h"

namespace zq::agents::proto::mysql {

class EventPool : public std::enable_shared_from_this<EventPool> {
 public:
  static constexpr size_t kKept = 4096;

  static std::shared_ptr<EventPool> New();
  ~EventPool();
  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;

  // An event naming `who` (see QueryEvent::Recycle).
  std::shared_ptr<QueryEvent> Take(const EventIdentity& who);
  std::shared_ptr<QueryEvent> Take() { return Take(EventIdentity::None()); }

  // Events waiting for reuse (for tests).
  size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

  struct Node;

 private:
  EventPool() = default;
  // From any thread: the node's last reference is gone.
  void giveBack(Node* n);
  template <class T>
  friend struct NodeAllocator;

  std::atomic<Node*> returned_{nullptr};  // pushed by any thread
  Node* local_ = nullptr;                 // the taking thread's, popped one by one
  std::atomic<size_t> waiting_{0};
};

// The pool of the calling thread's decoders.
EventPool& ThreadEventPool();

}  // namespace zq::agents::proto::mysql
