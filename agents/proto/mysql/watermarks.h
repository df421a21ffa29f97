// Watermarks: the connections whose query in flight carries a runtime
// watermark (set from the sibling agent's hints), and the sweep that
// disposes of connections whose watermarked query has apparently been
// abandoned.
//
// Contract:
// - One per agent, shared by every connection state (DecoderContext).
// - The watermark lock guards the set. A member publishes, when it joins,
//   the view the sweep needs of it (ids, origin, times, whether its cycle is
//   in flight); its watermark value and its "listed" mark are atomics of
//   the member, so the sweep may read and clear them while the owner's task
//   runs. A member that clears its own watermark leaves the set (Leave), and
//   leaves it before it is destroyed, so the set never names a dead state.
// - Sweep runs at most once per kSweepEvery: the due test and the advance
//   of the next sweep time are one atomic step, so of several tasks
//   resetting cycles at once only one sweeps.
// - The first call sweeps; later ones skip while the set is empty (a sweep
//   would find nothing) without moving the due time, so once a member joins
//   the sweep runs at the first call past it.
// - Disposal goes through the capture side's NukeConnection, which never
//   waits (it schedules the disposal on a task of its own), so it may be
//   called under the watermark lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agents/proto/mysql/watermark_secs.h"
#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "core/sync/clock.h"

namespace zq::agents::proto::mysql {

using NukeConnectionFn = std::function<uint64_t(const std::string& endpoint)>;

// What the sweep reads of a member, as of its last Join.
struct WatermarkView {
  uint32_t connectionId = 0;
  std::string origin;
  uint64_t queryID = 0;
  pcap::pkt::PacketTime requestTimestamp{};
  pcap::pkt::PacketTime responseTimestamp{};
  uint8_t command = 0;
  uint8_t state = 0;
  bool eventSent = false;

  // Not sent, command 1 to 31, query id and request time set, state 1 to 3.
  bool InFlight() const {
    return !eventSent && command >= 1 && command <= 31 && queryID != 0 &&
           requestTimestamp != pcap::pkt::PacketTime{} && state >= 1 && state <= 3;
  }
};

// A member's own atomics, read and cleared by the sweep.
struct WatermarkMember {
  WatermarkSecs* watermark;
  std::atomic<bool>* listed;         // in the set
};

class Watermarks {
 public:
  static constexpr std::chrono::seconds kSweepEvery{60};

  explicit Watermarks(core::sync::Clock& clock = core::sync::SystemClock()) : clock_(clock) {}
  Watermarks(const Watermarks&) = delete;
  Watermarks& operator=(const Watermarks&) = delete;

  // The capture side's disposal; set before capture starts. Without one the
  // sweep logs what it would dispose of and disposes of nothing.
  void SetNukeConnection(NukeConnectionFn nuke) { nuke_ = std::move(nuke); }

  core::sync::Clock& clock() const { return clock_; }

  // Adds or refreshes a member.
  void Join(const void* owner, WatermarkMember m, WatermarkView view);
  // Removes a member (no-op when absent).
  void Leave(const void* owner, WatermarkMember m);
  size_t Size() const;

  // Runs the sweep when it is due.
  void MaybeSweep();

 private:
  struct Entry {
    WatermarkMember member;
    WatermarkView view;
  };
  void Sweep(pcap::pkt::PacketTime now);

  core::sync::Clock& clock_;
  NukeConnectionFn nuke_;
  std::atomic<int64_t> nextSweepNs_{0};  // nextWatermarkSweep, since the epoch
  mutable std::mutex mu_;                // the watermark lock
  std::unordered_map<const void*, Entry> set_;  // guarded by mu_
  // set_.empty(), written under mu_, read without it by MaybeSweep.
  std::atomic<bool> empty_{true};
};

}  // namespace zq::agents::proto::mysql
