/*
 * Keeps a bounded circular list over the node_ array, where firstIdx_ is the front and its prev is
 * the back, so no back index is stored. PushBack takes the last freed node, or appends a new one,
 * and linkAtBack splices it in behind the back. Remove unlinks a node, frees it and marks it
 * absent with next = kNoNode, which Contains reads. A node already next to the target end is moved
 * by changing only firstIdx_.
 */
#include "agents/proto/utils/u64dllist/list.h"

#include "process/fault.h"

namespace zq::agents::proto::utils::u64dllist {
namespace {

// Throws process::Fault carrying the message; the list tests catch that type and compare the text.
[[noreturn]] void RaiseFault(const char* what) { throw process::Fault(what); }

}  // namespace

List::List(uint32_t capacity) : capacity_(capacity) {
  if (capacity == 0) RaiseFault("invalid list capacity");
}

// Links a free node between the back and the front; it becomes the back.
void List::linkAtBack(uint32_t i) {
  // A lone node forms a circle of one, pointing to itself both ways.
  if (firstIdx_ == kNoNode) {
    node_[i].prev = node_[i].next = i;
    firstIdx_ = i;
    return;
  }
  const uint32_t front = firstIdx_;
  const uint32_t back = node_[front].prev;
  node_[i].prev = back;
  node_[i].next = front;
  node_[back].next = i;
  node_[front].prev = i;
}

void List::unlink(uint32_t i) {
  const uint32_t p = node_[i].prev;
  const uint32_t n = node_[i].next;
  node_[p].next = n;
  node_[n].prev = p;
  // Removing the front makes its successor the front; Remove skips this when the last node goes.
  if (firstIdx_ == i) firstIdx_ = n;
}

uint32_t List::PushBack(uint64_t value) {
  if (length_ == capacity_) RaiseFault("PushBack on a full list");
  uint32_t i;
  if (!freelist_.empty()) {
    i = freelist_.back();
    freelist_.pop_back();
  } else {
    // A new node is made only when no freed node is waiting, so node_ grows to the most the list
    // has held at once.
    i = static_cast<uint32_t>(node_.size());
    node_.push_back(Node{0, kNoNode, kNoNode});
  }
  node_[i].val = value;
  ++length_;
  linkAtBack(i);
  return i;
}

ForceBackResult List::ForceBack(uint64_t value) {
  if (length_ < capacity_) return {PushBack(value), kNoNode, 0};
  const uint32_t evicted = firstIdx_;
  // The evicted front goes onto the freelist, so the PushBack below reuses its index.
  const uint64_t evictedValue = Remove(evicted);
  return {PushBack(value), evicted, evictedValue};
}

void List::MoveToBack(uint32_t i) {
  if (!Contains(i)) RaiseFault("MoveToBack and item not present");
  if (node_[firstIdx_].prev == i) return;  // already the back
  if (i == firstIdx_) {
    // The front becomes the back by turning the circle one step.
    firstIdx_ = node_[i].next;
    return;
  }
  unlink(i);
  linkAtBack(i);
}

void List::MoveToFront(uint32_t i) {
  if (!Contains(i)) RaiseFault("MoveToFront and item not present");
  if (i == firstIdx_) return;
  // A middle node is first relinked as the back; making it firstIdx_ then turns the circle so it
  // is the front.
  if (node_[firstIdx_].prev != i) {
    unlink(i);
    linkAtBack(i);
  }
  // The back becomes the front by turning the circle one step back.
  firstIdx_ = i;
}

uint64_t List::Remove(uint32_t i) {
  if (length_ == 0 || !Contains(i)) RaiseFault("Remove and item not present");
  --length_;
  freelist_.push_back(i);
  if (length_ == 0) {
    firstIdx_ = kNoNode;
  } else {
    unlink(i);
  }
  // Clearing next marks the node absent for Contains; its value stays readable for the return.
  node_[i].next = kNoNode;
  return node_[i].val;
}

}  // namespace zq::agents::proto::utils::u64dllist
