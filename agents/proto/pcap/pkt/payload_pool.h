// PayloadPool: buffers for the payloads of saved packets, which come back
// when the last packet that shares them lets go, so that buffering a
// segment does not allocate once the pool is warm.
//
// Contract:
// - Take() is called by one thread only (see ThreadPayloadPool). It gives
//   a buffer of at least n bytes (contents unspecified), recycled when one
//   of its size class has come back, new otherwise.
// - The shared pointer it returns is an ordinary one to its holders: copy
//   it, hand it to other threads. When the last reference is gone, on
//   whichever thread, the buffer goes back to the pool it came from; the
//   pool lives as long as any of its buffers.
// - Sizes are rounded up to a class (256 bytes, then two classes per power
//   of two up to 64 KiB, so at most a third is slack). Larger buffers are
//   made to measure and freed when released. At most kKeptBytes of
//   buffers wait in a pool; what comes back beyond that is freed.
// - A recycled buffer costs no allocation at all (its reference count
//   lives in the buffer's header); a new one costs one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zq::agents::proto::pcap::pkt {

class PayloadPool : public std::enable_shared_from_this<PayloadPool> {
 public:
  static constexpr size_t kSmallest = 256;
  static constexpr size_t kLargest = 64 * 1024;
  static constexpr int kClasses = 17;  // 256, 384, 512, 768, ..., 48 KiB, 64 KiB
  static constexpr size_t kKeptBytes = 8 * 1024 * 1024;

  static std::shared_ptr<PayloadPool> New();
  ~PayloadPool();
  PayloadPool(const PayloadPool&) = delete;
  PayloadPool& operator=(const PayloadPool&) = delete;

  std::shared_ptr<uint8_t> Take(size_t n);

  // The class of a buffer of n bytes, kClasses when it is made to measure,
  // and the capacity of a class (for tests).
  static int ClassOf(size_t n);
  static size_t ClassSize(int cls);

  // Bytes of buffers waiting for reuse (for tests).
  size_t WaitingBytes() const { return waitingBytes_.load(std::memory_order_relaxed); }

  struct Block;

 private:
  PayloadPool() = default;
  // From any thread: the block's last reference is gone.
  void giveBack(Block* b);
  template <class T>
  friend struct BlockAllocator;

  std::array<std::atomic<Block*>, kClasses> returned_{};  // pushed by any thread
  std::array<Block*, kClasses> local_{};                  // the taking thread's
  std::atomic<size_t> waitingBytes_{0};
};

// The pool of the calling thread.
PayloadPool& ThreadPayloadPool();

}  // namespace zq::agents::proto::pcap::pkt
