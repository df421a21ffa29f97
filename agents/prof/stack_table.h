// StackTable: a fixed-size, lock-free table of stacks with counts, filled
// from a signal handler (no locks, no allocation) and read once sampling
// has stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "agents/prof/stack.h"

namespace zq::agents::prof {

class StackTable {
 public:
  static constexpr size_t kSlots = 4096;

  struct Slot {
    std::atomic<uint64_t> key{0};  // 0 free, 1 being written, else the stack's hash
    std::atomic<int64_t> count{0};
    int depth = 0;
    uintptr_t pcs[kMaxDepth];
  };

  // Async-signal-safe. A full table counts the sample as dropped.
  void Add(const uintptr_t* pcs, int depth) {
    const uint64_t h = Hash(pcs, depth);
    for (size_t probe = 0; probe < 64; ++probe) {
      Slot& s = slots_[(h + probe) % kSlots];
      uint64_t k = s.key.load(std::memory_order_acquire);
      if (k == 0) {
        if (!s.key.compare_exchange_strong(k, 1, std::memory_order_acq_rel)) continue;
        s.depth = depth;
        std::memcpy(s.pcs, pcs, sizeof(uintptr_t) * static_cast<size_t>(depth));
        s.count.store(1, std::memory_order_relaxed);
        s.key.store(h, std::memory_order_release);
        return;
      }
      if (k == h && s.depth == depth && std::memcmp(s.pcs, pcs, sizeof(uintptr_t) * static_cast<size_t>(depth)) == 0) {
        s.count.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  // Only once no Add can run any more.
  template <class F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.key.load(std::memory_order_acquire) > 1) f(s.pcs, s.depth, s.count.load(std::memory_order_relaxed));
    }
  }
  int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static uint64_t Hash(const uintptr_t* pcs, int depth) {
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < depth; ++i) h = (h ^ pcs[i]) * 1099511628211ull;
    return h < 2 ? h + 2 : h;
  }

  Slot slots_[kSlots];
  std::atomic<int64_t> dropped_{0};
};

}  // namespace zq::agents::prof
