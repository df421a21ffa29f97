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
// - An event let go on the taking thread is at once on that thread's own
//   list, without a locked instruction. Other threads gather the events
//   they let go and hand them back kReturnBatch at a time (a thread hands
//   back what it still holds when it ends, or when it lets go of an event
//   of another pool): the lists and counts shared between the threads are
//   touched once per batch, not once per event.
// - At most about kKept events wait in a pool; more are freed. A waiting
//   event keeps string capacity up to kKeptCapacity bytes per string, and
//   the waiting events together keep at most about kKeptBytes (their nodes
//   and their buffers): beyond that an event comes back without its
//   buffers, or is freed when even its bare node would not fit. "About":
//   the batches other threads are still gathering are not counted until
//   they come back.
// - A recycled event costs no allocation at all (its reference count lives
//   in its pool node).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agents/proto/mysql/sink/query_event.h"

namespace zq::agents::proto::mysql {

class EventPool : public std::enable_shared_from_this<EventPool> {
 public:
  static constexpr size_t kKept = 4096;
  static constexpr size_t kKeptCapacity = QueryEvent::kKeptCapacity;
  static constexpr size_t kKeptBytes = size_t(16) << 20;
  static constexpr size_t kReturnBatch = 32;

  static std::shared_ptr<EventPool> New();
  ~EventPool();
  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;

  // An event naming `who` (see QueryEvent::Recycle).
  std::shared_ptr<QueryEvent> Take(const EventIdentity& who);
  std::shared_ptr<QueryEvent> Take() { return Take(EventIdentity::None()); }

  // Events waiting for reuse, and the bytes they keep (for tests and
  // statistics; exact once no batch is on its way back).
  size_t Waiting() const;
  size_t WaitingBytes() const;

  struct Node;

 private:
  EventPool() = default;
  // From any thread: the node's last reference is gone.
  void giveBack(Node* n);
  // The taking thread: what other threads handed back becomes its own.
  void takeReturned();
  // A chain of nodes from another thread (head->chain* describe it).
  void pushReturned(Node* head, Node* tail, int64_t count, int64_t bytes);
  // A node's bytes once it has let go of every buffer.
  static int64_t bareBytes(Node& n);
  int64_t waitingCount() const;
  int64_t waitingBytes() const;
  template <class T>
  friend struct NodeAllocator;
  friend struct ReturnBatch;
  friend EventPool& ThreadEventPool();

  // Pushed by other threads, a batch at a time; their counts are added
  // before the push and taken off by the taking thread after it takes
  // the list.
  std::atomic<Node*> returned_{nullptr};
  std::atomic<int64_t> returnedCount_{0};
  std::atomic<int64_t> returnedBytes_{0};
  // The taking thread's list and counts (the counts are atomic only for
  // other threads to read).
  Node* local_ = nullptr;
  std::atomic<int64_t> localCount_{0};
  std::atomic<int64_t> localBytes_{0};
  // The taking thread (a marker of its own), or null before the first
  // Take and after that thread has ended.
  std::atomic<const void*> taker_{nullptr};
};

// The pool of the calling thread's decoders.
EventPool& ThreadEventPool();

}  // namespace zq::agents::proto::mysql
