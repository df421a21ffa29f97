// tcpConnection: one tracked client connection of a sniffer's table.
//
// Connections are shared (std::shared_ptr): the table holds one reference,
// and whoever works on a connection after releasing the capture lock (the
// dispatcher, a worker, a disposal) holds its own, so a connection removed
// from the table by another task stays alive until that work is done.
//
// The reassembly part (streams, handler, pending hint, next sequence
// number, processingResponse) belongs to whichever task reassembles the
// connection, its ordering part (and the held-gap index) to the capture
// task; the table's bookkeeping (usage list node, hint time, handshake
// times) is guarded by the capture lock (the hint time too: it is 0 for
// any connection the capture task has handed a segment to, so a sweep of
// connections made from hints never closes one the capture task is working
// on); syncStatus changes only by atomic exchange or compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "agents/proto/tcp/sniffer/connection_key.h"
#include "agents/proto/tcp/stream/reassembly.h"
#include "agents/proto/utils/u64dllist/list.h"
#include "core/sync/strand.h"

namespace zq::agents::proto::tcp::sniffer {

// Codes sent on the connection-event queue.
enum class ConnectionState : uint8_t {
  kOpenedBySyn = 1,
  kOpenedMidStream = 2,
  kOpenedByHint = 3,
  kClosedByFin = 4,
  kClosedByRst = 5,
  kEvicted = 6,
  kHintedDisposed = 7,
  kDisposed = 8,
  kDecoderStopped = 9,
};

// Capture modes.
enum class CapSyncMode : uint8_t { kSync = 0, kAsync = 1, kAuto = 2 };

// Who decodes a connection, and how far its end has come:
//   kSync -> kSyncDone (decoder stopped, capture task)
//   kSync -> kWorker (worker started) -> kWorkerDone (decoder stopped)
//   kWorker or kWorkerDone -> kClosing (end asked) -> kClosed (worker ended)
//   kSync or kSyncDone -> kClosed (closed on the capture task)
enum class SyncStatus : uint32_t {
  kSync = 0,
  kSyncDone = 1,
  kWorker = 2,
  kWorkerDone = 3,
  kClosing = 4,
  kClosed = 5,
};

// A worker's queue: saved packets, handled in order on the worker pool.
// Closing it is the end marker: the segments queued before are handled
// first, and closing never waits.
// A note sent through it reaches the worker in order with the segments.
// Segments cross in order (ordering runs on the capture task), saved.
using WorkerItem = std::variant<stream::OrderedSegment, stream::ConnectionNotePtr>;
using PacketStrand = core::sync::Strand<WorkerItem>;
inline constexpr size_t kPacketQueueCapacity = 100;

class tcpConnection : public stream::ReassemblyState {
 public:
  explicit tcpConnection(tcpConnectionKey key) : key_(key) {}

  tcpConnectionKey key() const { return key_; }

  // --- Who decodes it (any task, atomically).
  SyncStatus syncStatus() const { return syncStatus_.load(); }
  // The decoder answered kStopTracking: kSync -> kSyncDone, or else
  // kWorker -> kWorkerDone. True when one of them happened (the caller
  // then empties the buffers).
  bool decoderStopped() {
    SyncStatus expect = SyncStatus::kSync;
    if (syncStatus_.compare_exchange_strong(expect, SyncStatus::kSyncDone)) return true;
    expect = SyncStatus::kWorker;
    return syncStatus_.compare_exchange_strong(expect, SyncStatus::kWorkerDone);
  }
  // A close begins: a running worker (kWorker, kWorkerDone) is asked to
  // end (kClosing) unless it has just ended. The status before.
  SyncStatus beginClose() {
    SyncStatus status = syncStatus_.load();
    while ((status == SyncStatus::kWorker || status == SyncStatus::kWorkerDone) &&
           !syncStatus_.compare_exchange_weak(status, SyncStatus::kClosing)) {
    }
    return status;
  }
  void markClosed() { syncStatus_.exchange(SyncStatus::kClosed); }

  // --- The worker, in the capture modes that decode off the capture task.
  // The worker starts with its queue.
  void startWorker(std::shared_ptr<PacketStrand> queue) {
    pktQueue_ = std::move(queue);
    syncStatus_.exchange(SyncStatus::kWorker);
  }
  // Hands an item to the running worker, waiting while its queue is full;
  // false when the worker has ended.
  bool sendToWorker(WorkerItem item) { return pktQueue_->Send(std::move(item)); }
  // As sendToWorker, but never waits: false also on a full queue, and
  // before the worker started.
  bool trySendToWorker(WorkerItem item) { return pktQueue_ && pktQueue_->TrySend(std::move(item)); }
  // The end marker: the worker finishes what was queued, then the
  // connection.
  void closeWorkerQueue() { pktQueue_->Close(); }
  // The FIN segment of a worker connection closed while its queue was
  // full: the worker reassembles it last, before the flush. Written by the
  // capture task before the queue closes, read by the worker at its end.
  void keepFin(const stream::OrderedSegment& fin) { finSegment_ = fin; }
  const std::optional<stream::OrderedSegment>& finSegment() const { return finSegment_; }

  // --- The table's bookkeeping (under the capture lock).
  uint32_t usageListNode() const { return usageListNode_; }
  void setUsageListNode(uint32_t node) { usageListNode_ = node; }
  // Uptime seconds when made from a hint; 0 after real traffic.
  uint32_t hintedTs() const { return hintedTs_; }
  void setHintedTs(uint32_t uptimeSeconds) { hintedTs_ = uptimeSeconds; }
  // The capture task hands it a segment: no stale hint any more.
  void handedToReassembly() { hintedTs_ = 0; }

  // --- The opening handshake, as the capture task follows it.
  int64_t synTs() const { return synTs_; }  // the client's SYN (Unix ns), 0 when none
  int64_t ackTs() const { return ackTs_; }  // the client's first pure ACK, 0 when none
  bool lastOpWasARequest() const { return lastOpWasARequest_; }
  void openedBySyn(int64_t ts) { synTs_ = ts; }
  void openedMidStream() { seenAck_ = true; }
  // A pure acknowledgement: the client's first one is timed.
  void notePureAck(const pcap::pkt::TcpPacket& p, int64_t ts) {
    if (!seenAck_ && p.IsRequest && p.Has(pcap::pkt::kFlagACK) && ackTs_ == 0) ackTs_ = ts;
  }
  // A segment with payload or SYN while the handshake may be under way.
  // True for the first response with payload after the client's SYN (the
  // SYN-to-response latency is measured on it).
  bool followHandshake(const pcap::pkt::TcpPacket& p) {
    if (seenAck_) return false;
    const bool hasPayload = !p.Payload.empty();
    if (p.IsRequest) {
      seenAck_ = !(synTs_ != 0 && p.Has(pcap::pkt::kFlagSYN) && !p.Has(pcap::pkt::kFlagACK) && !hasPayload);
      return false;
    }
    if (synTs_ == 0) {
      seenAck_ = true;
      return false;
    }
    // A response without payload after a SYN is the server's SYN-ACK.
    if (!hasPayload) return false;
    seenAck_ = true;
    return true;
  }
  void noteData(bool isRequest) { lastOpWasARequest_ = isRequest; }

  // --- The sniffer's index of held gaps (the capture task's, as ordering
  // is): when each direction (false response, true request) was last
  // indexed, by the arrival time of its oldest held segment.
  const std::optional<pcap::pkt::PacketTime>& heldIndexedAt(bool request) const { return heldIndexedAt_[request]; }
  void setHeldIndexedAt(bool request, std::optional<pcap::pkt::PacketTime> at) { heldIndexedAt_[request] = at; }
  // Something is held behind a gap, or was when last indexed.
  bool heldOrIndexed() const { return holdsAny() || heldIndexedAt_[0] || heldIndexedAt_[1]; }

 private:
  const tcpConnectionKey key_;
  std::shared_ptr<PacketStrand> pktQueue_;  // made when the worker starts
  std::optional<stream::OrderedSegment> finSegment_;
  int64_t synTs_ = 0;
  int64_t ackTs_ = 0;
  uint32_t usageListNode_ = utils::u64dllist::kNoNode;
  uint32_t hintedTs_ = 0;
  std::atomic<SyncStatus> syncStatus_{SyncStatus::kSync};
  bool seenAck_ = false;            // the opening handshake is behind the connection
  bool lastOpWasARequest_ = false;  // the last segment with payload was a request
  std::optional<pcap::pkt::PacketTime> heldIndexedAt_[2];
};

}  // namespace zq::agents::proto::tcp::sniffer
