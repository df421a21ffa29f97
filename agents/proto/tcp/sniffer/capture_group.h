// CaptureGroup: the sniffers of one agent and what they share.
//
// - The capture lock: one mutex guarding the group's registry of running
//   sniffers (by device name), each member's table, usage list and handler
//   factory, and the byte counters. See tcp_connection_sniffer.h for how
//   the dispatcher holds it.
// - The byte counters (request and response bytes, payload and headers,
//   dispatched since the group was made) and the activity flags (a segment
//   with payload was dispatched in that direction), which the network
//   watchdog reads and clears.
// - The worker pool of the capture modes async and auto, made when the
//   first worker starts, with the thread count given at construction
//   (below 1: one thread per core).
//
// The frame makes one group and hands it to every sniffer it runs (and to
// the hint entry points, connection_hints.h); a sniffer made without one
// has a group of its own. A group outlives its sniffers (they hold it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/sync/strand.h"

namespace zq::agents::proto::tcp::sniffer {

class TcpConnectionSniffer;

class CaptureGroup {
 public:
  explicit CaptureGroup(int64_t workerThreads = 0) : workerThreads_(workerThreads) {}
  CaptureGroup(const CaptureGroup&) = delete;
  CaptureGroup& operator=(const CaptureGroup&) = delete;

  // The capture lock.
  std::mutex& lock() { return mu_; }
  // The running sniffers by device name (capture lock held).
  std::unordered_map<std::string, TcpConnectionSniffer*>& registry() { return registry_; }

  // Counts a dispatched segment's bytes (capture lock held).
  void countBytes(bool request, uint64_t n) { (request ? requestBytes_ : responseBytes_) += n; }
  // Request and response bytes dispatched so far; takes the capture lock.
  std::pair<uint64_t, uint64_t> GlobalStats();

  // A segment with payload was dispatched in that direction. Stored only
  // when not already set: the watchdog clears the flags only now and then,
  // and a locked exchange on every segment is a cost of the capture task.
  void markActivity(bool request) {
    std::atomic<bool>& flag = request ? requestActivity_ : responseActivity_;
    if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
  }
  // Read-and-clear of the activity flags.
  bool TakeRequestActivity() { return requestActivity_.exchange(false); }
  bool TakeResponseActivity() { return responseActivity_.exchange(false); }

  // Breaks the capture loop of every registered sniffer.
  void BreakLoops();

  // The worker pool, made at the first call.
  core::sync::StrandPool& Workers();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, TcpConnectionSniffer*> registry_;  // guarded by mu_
  uint64_t requestBytes_ = 0;                                         // guarded by mu_
  uint64_t responseBytes_ = 0;                                        // guarded by mu_
  std::atomic<bool> requestActivity_{false};
  std::atomic<bool> responseActivity_{false};
  const int64_t workerThreads_;
  std::once_flag poolMade_;
  std::unique_ptr<core::sync::StrandPool> pool_;
};

}  // namespace zq::agents::proto::tcp::sniffer
