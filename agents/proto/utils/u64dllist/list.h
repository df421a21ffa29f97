// List: a bounded circular doubly linked list of unsigned 64-bit values,
// kept in two arrays, used as a least-recently-used order.
//
// Contract:
// - The front is the least recently used value, the back the most recent.
// - Node indexes stay valid while their value is in the list; a removed
//   node goes back on the free stack and is the next one PushBack reuses.
// - The arrays grow as values are added, never beyond what the list has
//   held at once, so a large capacity costs nothing until it is used;
//   once a size has been reached, operations up to it allocate nothing.
//   Every operation is O(1) (amortised while growing).
// - Not thread-safe: callers hold their own lock.
// - Misuse (capacity 0, pushing into a full list, removing a node that is
//   not in the list) is a programming fault.
#pragma once

#include <cstdint>
#include <vector>

namespace zq::agents::proto::utils::u64dllist {

inline constexpr uint32_t kNoNode = 0xFFFFFFFF;

struct ForceBackResult {
  uint32_t index;
  uint32_t evictedIndex;  // kNoNode when nothing was evicted
  uint64_t evictedValue;  // 0 when nothing was evicted
};

class List {
 public:
  explicit List(uint32_t capacity);

  uint32_t PushBack(uint64_t value);
  // PushBack, evicting the front first when the list is full.
  ForceBackResult ForceBack(uint64_t value);
  void MoveToBack(uint32_t index);
  // Makes the node the least recently used (the first to be evicted).
  void MoveToFront(uint32_t index);
  uint64_t Remove(uint32_t index);

  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }
  bool Full() const { return length_ == capacity_; }
  // kNoNode when empty.
  uint32_t FrontIndex() const { return firstIdx_; }
  uint32_t BackIndex() const { return firstIdx_ == kNoNode ? kNoNode : node_[firstIdx_].prev; }
  uint64_t Value(uint32_t index) const { return node_.at(index).val; }
  bool Contains(uint32_t index) const { return index < node_.size() && node_[index].next != kNoNode; }
  uint32_t Next(uint32_t index) const { return node_.at(index).next; }

 private:
  struct Node {
    uint64_t val;
    uint32_t prev;
    uint32_t next;  // kNoNode: not in the list
  };
  void linkAtBack(uint32_t index);
  void unlink(uint32_t index);

  std::vector<Node> node_;          // every node made so far
  std::vector<uint32_t> freelist_;  // removed nodes, the next to reuse last
  uint32_t firstIdx_ = kNoNode;
  uint32_t length_ = 0;
  uint32_t capacity_;
};

}  // namespace zq::agents::proto::utils::u64dllist
