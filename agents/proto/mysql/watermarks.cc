/*
 * Keeps the set of watermarked connection states under mu_ and sweeps it at most once per
 * kSweepEvery. Join and Leave change the map and keep empty_ and each member's listed flag in step
 * with it. MaybeSweep picks, without the lock, the one caller that sweeps. Sweep then drops
 * members no longer in flight or with a cleared watermark, and calls the disposal for those aged
 * in a window past their watermark.
 */
#include "agents/proto/mysql/watermarks.h"

#include "agents/proto/mysql/debug.h"

namespace zq::agents::proto::mysql {

// The same owner joining again replaces its entry, so the sweep always sees the latest view.
void Watermarks::Join(const void* owner, WatermarkMember m, WatermarkView view) {
  std::lock_guard<std::mutex> lock(mu_);
  set_[owner] = Entry{m, std::move(view)};
  empty_.store(false, std::memory_order_relaxed);
  m.listed->store(true, std::memory_order_release);
}

void Watermarks::Leave(const void* owner, WatermarkMember m) {
  std::lock_guard<std::mutex> lock(mu_);
  set_.erase(owner);
  empty_.store(set_.empty(), std::memory_order_relaxed);
  m.listed->store(false, std::memory_order_release);
}

size_t Watermarks::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_.size();
}

void Watermarks::MaybeSweep() {
  int64_t due = nextSweepNs_.load(std::memory_order_relaxed);
  // A sweep of an empty set would only move the next one on: the clock is
  // not read for it (this runs for every request). The first sweep still
  // runs at the first call.
  if (due != 0 && empty_.load(std::memory_order_relaxed)) return;
  const pcap::pkt::PacketTime now = clock_.Now();
  const int64_t nowNs = now.time_since_epoch().count();
  const int64_t next = nowNs + std::chrono::nanoseconds(kSweepEvery).count();
  do {
    // A failed exchange reloads due; once another caller has moved it past now, this one returns,
    // so only the caller whose exchange succeeds sweeps. The first call sees due 0 and wins.
    if (nowNs <= due) return;
  } while (!nextSweepNs_.compare_exchange_weak(due, next, std::memory_order_relaxed));
  Sweep(now);
}

void Watermarks::Sweep(pcap::pkt::PacketTime now) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = set_.begin(); it != set_.end();) {
    const WatermarkView& v = it->second.view;
    const WatermarkMember& m = it->second.member;
    if (!v.InFlight()) {
      Debugf("purge sleeping/recycled conn {} queryID={:016x} watermark={} command={} state={} requestTs={}",
             v.connectionId, v.queryID, m.watermark->load(), v.command, v.state,
             v.requestTimestamp.time_since_epoch().count());
      // The watermark is zeroed so the owner finds none set.
      m.watermark->store(0);
      m.listed->store(false, std::memory_order_release);
      it = set_.erase(it);
      continue;
    }
    const uint32_t w = m.watermark->load();
    // A zero watermark leaves nothing to time the query against, so the entry is dropped.
    if (w == 0) {
      Debugln("purge recycled conn", v.connectionId);
      m.listed->store(false, std::memory_order_release);
      it = set_.erase(it);
      continue;
    }
    const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - v.requestTimestamp).count();
    // For a 40 s watermark the window is ages 341 through 639 s; every sweep inside it calls the
    // disposal again, since the entry is kept.
    if (static_cast<int64_t>(w) + 300 < age && age < static_cast<int64_t>(w) + 600) {
      const uint64_t key = nuke_ ? nuke_(v.origin) : 0;
      if (v.responseTimestamp > v.requestTimestamp) {
        const int64_t realMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(v.responseTimestamp - v.requestTimestamp).count();
        Infof("Nuking abandoned conn {} ({}) running query {:016x} with runtime {}s (real {}ms) and watermark {}s. "
              "Nuke key: {}.",
              v.connectionId, v.origin, v.queryID, age, realMs, w, key);
      } else {
        Infof("Nuking abandoned conn {} ({}) running query {:016x} with runtime {}s and watermark {}s. Nuke key: {}.",
              v.connectionId, v.origin, v.queryID, age, w, key);
      }
    }
    ++it;  // stays until its connection is cleared
  }
  empty_.store(set_.empty(), std::memory_order_relaxed);
}

}  // namespace zq::agents::proto::mysql
