#include "agents/proto/mysql/sink/event_pool.h"

#include <algorithm>
#include <new>
#include <utility>

namespace zq::agents::proto::mysql {

// One event and the room for its shared pointer's control block. `owner`
// keeps the pool alive while the event is out or on its way back. The
// chain fields are those of the first node of a batch handed back at once:
// the batch's last node, and the number and bytes of its nodes.
struct EventPool::Node {
  QueryEvent event;
  alignas(std::max_align_t) unsigned char block[64];
  std::shared_ptr<EventPool> owner;
  Node* next = nullptr;
  Node* chainTail = nullptr;
  int64_t chainCount = 0;
  int64_t chainBytes = 0;
  int64_t bytes = 0;  // what it keeps while waiting
};

namespace {

// The event stays intact when its last strong reference goes: it is reset
// when it is taken again, on the taking thread.
struct KeepEvent {
  void operator()(QueryEvent*) const noexcept {}
};

// Each thread's address of this is the thread's mark as a pool's taker.
thread_local char t_threadMark;

// Stores a value computed from a load: for counters with one writer.
void addByOwner(std::atomic<int64_t>& c, int64_t d) {
  c.store(c.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

}  // namespace

// The events a thread other than their taker has let go, gathered to be
// handed back at once. Trivially destructible, so that it stays usable
// while the thread's other thread-locals are destroyed; the flusher below
// hands back what is left when the thread ends.
struct ReturnBatch {
  EventPool* pool;
  EventPool::Node* head;
  int64_t count;
  int64_t bytes;
  bool flusherArmed;
  bool ended;  // the thread's thread-locals are going: no more gathering

  void Add(EventPool::Node* n);
  void Flush();
};

namespace {

constinit thread_local ReturnBatch t_batch{};

struct BatchFlusher {
  ~BatchFlusher() {
    t_batch.Flush();
    t_batch.ended = true;
  }
};
thread_local BatchFlusher t_flusher;

}  // namespace

void ReturnBatch::Add(EventPool::Node* n) {
  n->next = head;
  head = n;
  ++count;
  bytes += n->bytes;
  if (!flusherArmed) {
    flusherArmed = true;
    (void)&t_flusher;  // constructed now, so that it runs when the thread ends
  }
  if (ended || count >= int64_t(EventPool::kReturnBatch)) Flush();
}

void ReturnBatch::Flush() {
  if (count == 0) return;
  EventPool* p = pool;
  // One reference keeps the pool until the batch is in its list; the
  // others may go first.
  std::shared_ptr<EventPool> keep = std::move(head->owner);
  // The pool's bounds, against what waits there now: read once per batch,
  // as the counts are the taking thread's to write.
  int64_t waiting = p->waitingCount(), held = p->waitingBytes();
  EventPool::Node *h = nullptr, *t = nullptr;
  int64_t c = 0, b = 0;
  for (EventPool::Node* n = head; n != nullptr;) {
    EventPool::Node* next = std::exchange(n->next, nullptr);
    n->owner.reset();
    if (held + b + n->bytes > int64_t(EventPool::kKeptBytes)) n->bytes = p->bareBytes(*n);
    if (waiting + c >= int64_t(EventPool::kKept) || held + b + n->bytes > int64_t(EventPool::kKeptBytes)) {
      delete n;
    } else {
      if (t == nullptr) t = n;
      n->next = h;
      h = n;
      ++c;
      b += n->bytes;
    }
    n = next;
  }
  pool = nullptr;
  head = nullptr;
  count = bytes = 0;
  if (h != nullptr) p->pushReturned(h, t, c, b);
}

template <class T>
struct NodeAllocator {
  using value_type = T;
  EventPool::Node* node;

  explicit NodeAllocator(EventPool::Node* n) : node(n) {}
  template <class U>
  NodeAllocator(const NodeAllocator<U>& o) : node(o.node) {}  // NOLINT: rebinding

  // Places the control block in the node. The standard library releases it
  // only after its last use of the block, so that is when the node goes
  // back.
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

int64_t EventPool::waitingCount() const {
  return localCount_.load(std::memory_order_relaxed) + returnedCount_.load(std::memory_order_relaxed);
}

int64_t EventPool::waitingBytes() const {
  return localBytes_.load(std::memory_order_relaxed) + returnedBytes_.load(std::memory_order_relaxed);
}

size_t EventPool::Waiting() const { return size_t(std::max<int64_t>(0, waitingCount())); }
size_t EventPool::WaitingBytes() const { return size_t(std::max<int64_t>(0, waitingBytes())); }

void EventPool::takeReturned() {
  Node* list = returned_.exchange(nullptr, std::memory_order_acquire);
  if (list == nullptr) return;
  int64_t count = 0, bytes = 0;
  for (Node* h = list; h != nullptr; h = h->chainTail->next) {
    count += h->chainCount;
    bytes += h->chainBytes;
  }
  returnedCount_.fetch_sub(count, std::memory_order_relaxed);
  returnedBytes_.fetch_sub(bytes, std::memory_order_relaxed);
  addByOwner(localCount_, count);
  addByOwner(localBytes_, bytes);
  local_ = list;
}

std::shared_ptr<QueryEvent> EventPool::Take(const EventIdentity& who) {
  if (local_ == nullptr) takeReturned();
  if (taker_.load(std::memory_order_relaxed) != &t_threadMark) taker_.store(&t_threadMark, std::memory_order_relaxed);
  // The pool's reference is taken before the event is reset: a locked
  // operation waits for the stores before it, and the reset's stores go to
  // a node that has been on another thread's cache.
  std::shared_ptr<EventPool> owner = shared_from_this();
  Node* n = local_;
  if (n != nullptr) {
    local_ = n->next;
    addByOwner(localCount_, -1);
    addByOwner(localBytes_, -n->bytes);
    n->next = nullptr;
  } else {
    n = new Node;
  }
  n->owner = std::move(owner);
  n->event.Recycle(who);
  return std::shared_ptr<QueryEvent>(&n->event, KeepEvent{}, NodeAllocator<QueryEvent>(n));
}

void EventPool::pushReturned(Node* head, Node* tail, int64_t count, int64_t bytes) {
  head->chainTail = tail;
  head->chainCount = count;
  head->chainBytes = bytes;
  returnedCount_.fetch_add(count, std::memory_order_relaxed);
  returnedBytes_.fetch_add(bytes, std::memory_order_relaxed);
  tail->next = returned_.load(std::memory_order_relaxed);
  while (!returned_.compare_exchange_weak(tail->next, head, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

int64_t EventPool::bareBytes(Node& n) { return int64_t(sizeof(Node)) + int64_t(n.event.ReleaseBuffers(0)); }

void EventPool::giveBack(Node* n) {
  // Buffers beyond the kept size go here, on the thread that let go of
  // the event, so that a burst of large statements does not stay resident
  // in the pool; the pool's bounds are applied where the node joins its
  // list (for another thread's batch, when the batch is handed back).
  n->bytes = int64_t(sizeof(Node)) + int64_t(n->event.ReleaseBuffers(kKeptCapacity));
  if (taker_.load(std::memory_order_relaxed) == &t_threadMark) {
    // The node's reference may be the pool's last: it goes only after the
    // node is in its list (or gone).
    std::shared_ptr<EventPool> self = std::move(n->owner);
    const int64_t held = waitingBytes();
    if (held + n->bytes > int64_t(kKeptBytes)) n->bytes = bareBytes(*n);
    if (waitingCount() >= int64_t(kKept) || held + n->bytes > int64_t(kKeptBytes)) {
      delete n;
      return;
    }
    n->next = local_;
    local_ = n;
    addByOwner(localCount_, 1);
    addByOwner(localBytes_, n->bytes);
    return;
  }
  ReturnBatch& batch = t_batch;
  if (batch.pool != this) {
    batch.Flush();
    batch.pool = this;
  }
  batch.Add(n);
}

EventPool& ThreadEventPool() {
  // The pool forgets its taker when the thread ends: a later thread may
  // get the same mark.
  struct Holder {
    std::shared_ptr<EventPool> pool = EventPool::New();
    ~Holder() { pool->taker_.store(nullptr, std::memory_order_relaxed); }
  };
  thread_local Holder holder;
  return *holder.pool;
}

}  // namespace zq::agents::proto::mysql
