#include "agents/proto/pcap/pkt/payload_pool.h"

#include <bit>
#include <new>
#include <utility>

namespace zq::agents::proto::pcap::pkt {

// The header of a buffer, its bytes right behind it. `control` holds the
// shared pointer's control block; `owner` keeps the pool alive while the
// buffer is out.
struct PayloadPool::Block {
  alignas(std::max_align_t) unsigned char control[64];
  std::shared_ptr<PayloadPool> owner;
  Block* next = nullptr;
  size_t capacity = 0;
  int cls = 0;

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};

namespace {

using Block = PayloadPool::Block;
static_assert(sizeof(Block) % alignof(std::max_align_t) == 0, "the bytes behind the header stay aligned");

Block* newBlock(int cls, size_t capacity) {
  void* mem = ::operator new(sizeof(Block) + capacity);
  Block* b = new (mem) Block;
  b->capacity = capacity;
  b->cls = cls;
  return b;
}

void freeBlock(Block* b) {
  b->~Block();
  ::operator delete(static_cast<void*>(b));
}

void freeList(Block* b) {
  while (b != nullptr) freeBlock(std::exchange(b, b->next));
}

// The bytes stay when the last reference goes: the block goes back whole
// once the control block inside it is released.
struct KeepBytes {
  void operator()(uint8_t*) const noexcept {}
};

}  // namespace

// Places the control block in the block's header. The standard library
// releases it only after its last use of it, so that is when the block
// goes back.
template <class T>
struct BlockAllocator {
  using value_type = T;
  Block* block;

  explicit BlockAllocator(Block* b) : block(b) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& o) : block(o.block) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= sizeof(Block::control), "control block does not fit the header");
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(block->control);
  }
  void deallocate(T*, size_t) noexcept { block->owner->giveBack(block); }

  template <class U>
  bool operator==(const BlockAllocator<U>& o) const { return block == o.block; }
};

int PayloadPool::ClassOf(size_t n) {
  if (n <= kSmallest) return 0;
  if (n > kLargest) return kClasses;
  // 2^(k-1) < n <= 2^k: the lower class of the pair is 3 * 2^(k-2).
  const int k = std::bit_width(n - 1);
  const int pair = 2 * (k - std::bit_width(kSmallest - 1));
  return n <= (size_t(3) << (k - 2)) ? pair - 1 : pair;
}

size_t PayloadPool::ClassSize(int cls) {
  constexpr int kShift = std::bit_width(kSmallest - 1);  // 256 = 2^8
  if (cls % 2 == 0) return size_t(1) << (cls / 2 + kShift);
  return size_t(3) << ((cls + 1) / 2 + kShift - 2);
}

std::shared_ptr<PayloadPool> PayloadPool::New() { return std::shared_ptr<PayloadPool>(new PayloadPool()); }

PayloadPool::~PayloadPool() {
  for (int c = 0; c < kClasses; ++c) {
    freeList(local_[c]);
    freeList(returned_[c].exchange(nullptr, std::memory_order_acquire));
  }
}

std::shared_ptr<uint8_t> PayloadPool::Take(size_t n) {
  const int cls = ClassOf(n);
  Block* b = nullptr;
  if (cls < kClasses) {
    if (local_[cls] == nullptr) local_[cls] = returned_[cls].exchange(nullptr, std::memory_order_acquire);
    b = local_[cls];
    if (b != nullptr) {
      local_[cls] = b->next;
      b->next = nullptr;
      waitingBytes_.fetch_sub(b->capacity, std::memory_order_relaxed);
    } else {
      b = newBlock(cls, ClassSize(cls));
    }
  } else {
    b = newBlock(cls, n);
  }
  b->owner = shared_from_this();
  return std::shared_ptr<uint8_t>(b->bytes(), KeepBytes{}, BlockAllocator<uint8_t>(b));
}

void PayloadPool::giveBack(Block* b) {
  // The block's reference may be the pool's last: it goes only after the
  // block is in (or out of) the lists.
  std::shared_ptr<PayloadPool> self = std::move(b->owner);
  if (b->cls == kClasses) {
    freeBlock(b);
    return;
  }
  if (waitingBytes_.fetch_add(b->capacity, std::memory_order_relaxed) + b->capacity > kKeptBytes) {
    waitingBytes_.fetch_sub(b->capacity, std::memory_order_relaxed);
    freeBlock(b);
    return;
  }
  std::atomic<Block*>& head = returned_[b->cls];
  b->next = head.load(std::memory_order_relaxed);
  while (!head.compare_exchange_weak(b->next, b, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

PayloadPool& ThreadPayloadPool() {
  thread_local std::shared_ptr<PayloadPool> pool = PayloadPool::New();
  return *pool;
}

}  // namespace zq::agents::proto::pcap::pkt
