/*
 * Reads the group's byte counters under the capture lock, breaks every registered sniffer's
 * capture loop, and makes the shared worker pool once, on first use.
 */
#include "agents/proto/tcp/sniffer/capture_group.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "process/fault.h"

namespace zq::agents::proto::tcp::sniffer {

std::pair<uint64_t, uint64_t> CaptureGroup::GlobalStats() {
  std::lock_guard<std::mutex> l(mu_);
  return {requestBytes_, responseBytes_};
}

void CaptureGroup::BreakLoops() {
  std::vector<std::shared_ptr<TcpPacketGenerator>> handles;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [name, s] : registry_) {
      if (s->handle) handles.push_back(s->handle);
    }
  }
  // BreakLoop runs on handles copied out, after the capture lock is released, so it never runs
  // under that lock; each fault is caught and ignored.
  for (auto& h : handles) {
    (void)process::CatchFault([&] { h->BreakLoop(); });
  }
}

core::sync::StrandPool& CaptureGroup::Workers() {
  std::call_once(poolMade_, [this] {
    int64_t n = workerThreads_;
    // A count below 1 takes hardware_concurrency; when that reports 0, one thread.
    if (n < 1) n = std::max<int64_t>(1, std::thread::hardware_concurrency());
    pool_ = std::make_unique<core::sync::StrandPool>(static_cast<size_t>(n), "connWorker");
  });
  return *pool_;
}

}  // namespace zq::agents::proto::tcp::sniffer
