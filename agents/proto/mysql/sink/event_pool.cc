#include "agents/proto/mysql/sink/event_pool.h"

#include <new>
#include <utility>

namespace zq::agents::proto::mysql {

// One event and the room for its shared pointer's control block. `owner`
// keeps the pool alive while the event is out.
struct EventPool::Node {
  QueryEvent event;
  alignas(std::max_align_t) unsigned char block[64];
  std::shared_ptr<EventPool> owner;
  Node* next = nullptr;
};

namespace {

// The event stays intact when its last strong reference goes: it is reset
// when it is taken again, on the taking thread.
struct KeepEvent {
  void operator()(QueryEvent*) const noexcept {}
};

}  // namespace

// Places the control block in the node. The standard library releases it
// only after its last use of the block, so that is when the node goes back.
template <class T>
struct NodeAllocator {
  using value_type = T;
  EventPool::Node* node;

  explicit NodeAllocator(EventPool::Node* n) : node(n) {}
  template <class U>
  NodeAllocator(const NodeAllocator<U>& o) : node(o.node) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= sizeof(EventPool::Node::block), "control block does not fit the node");
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(node->block);
  }
  void deallocate(T*, size_t) noexcept { node->owner->giveBack(node); }

  template <class U>
  bool operator==(const NodeAllocator<U>& o) const { return node == o.node; }
};

std::shared_ptr<EventPool> EventPool::New() { return std::shared_ptr<EventPool>(new EventPool()); }

EventPool::~EventPool() {
  for (Node* n = local_; n != nullptr;) delete std::exchange(n, n->next);
  for (Node* n = returned_.exchange(nullptr, std::memory_order_acquire); n != nullptr;) {
    delete std::exchange(n, n->next);
  }
}

std::shared_ptr<QueryEvent> EventPool::Take(const EventIdentity& who) {
  if (local_ == nullptr) local_ = returned_.exchange(nullptr, std::memory_order_acquire);
  // The pool's reference is taken before the event is reset: a locked
  // operation waits for the stores before it, and the reset's stores go to
  // a node that has been on another thread's cache.
  std::shared_ptr<EventPool> owner = shared_from_this();
  Node* n = local_;
  if (n != nullptr) {
    local_ = n->next;
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    n->next = nullptr;
    n->owner = std::move(owner);
    n->event.Recycle(who);
  } else {
    n = new Node;
    n->owner = std::move(owner);
    n->event.Recycle(who);
  }
  return std::shared_ptr<QueryEvent>(&n->event, KeepEvent{}, NodeAllocator<QueryEvent>(n));
}

void EventPool::giveBack(Node* n) {
  // The node's reference may be the pool's last: it goes only after the
  // node is in (or out of) the lists.
  std::shared_ptr<EventPool> self = std::move(n->owner);
  if (waiting_.fetch_add(1, std::memory_order_relaxed) >= kKept) {
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    delete n;
    return;
  }
  n->next = returned_.load(std::memory_order_relaxed);
  while (!returned_.compare_exchange_weak(n->next, n, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

EventPool& ThreadEventPool() {
  thread_local std::shared_ptr<EventPool> pool = EventPool::New();
  return *pool;
}

}  // namespace zq::agents::proto::mysql
