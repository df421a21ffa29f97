// tcpConnection: one tracked client connection of a sniffer's table.
//
// Connections are shared (std::shared_ptr): the table holds one reference,
// and whoever works on a connection after releasing the capture lock (the
// dispatcher, a worker, a disposal) holds its own, so a connection removed
// from the table by another task stays alive until that work is done.
//
// The reassembly part (streams, handler, pending hint, next sequence
// number, processingResponse) belongs to whichever task reassembles the
// connection, its ordering part (and the held-gap index fields) to the
// capture task; the usage fields below are guarded by the capture lock
// (hintedTs too: it is 0 for any connection the capture task has handed a
// segment to, so a sweep of connections made from hints never closes one
// the capture task is working on); syncStatus changes only by atomic
// exchange or compare-and-swap.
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

// syncStatus values.
inline constexpr uint32_t kSyncActive = 0;
inline constexpr uint32_t kSyncDone = 1;
inline constexpr uint32_t kWorkerActive = 2;
inline constexpr uint32_t kWorkerDone = 3;
inline constexpr uint32_t kClosing = 4;
inline constexpr uint32_t kClosed = 5;

// A worker's queue: saved packets, handled in order on the worker pool.
// Closing it is the end marker: the segments queued before are handled
// first, and closing never waits.
// A note sent through it reaches the worker in order with the segments.
// Segments cross in order (ordering runs on the capture task), saved.
using WorkerItem = std::variant<stream::OrderedSegment, stream::ConnectionNotePtr>;
using PacketStrand = core::sync::Strand<WorkerItem>;
inline constexpr size_t kPacketQueueCapacity = 100;

struct tcpConnection : stream::ReassemblyState {
  tcpConnectionKey key = 0;
  // Made when the worker starts; refuses segments once the worker ended.
  std::shared_ptr<PacketStrand> pktQueue;
  // The FIN segment of a worker connection closed while its queue was
  // full: the worker reassembles it last, before the flush. Written by the
  // capture task before the queue closes, read by the worker at its end.
  std::optional<stream::OrderedSegment> finSegment;
  int64_t synTs = 0;  // capture time of the client's SYN (Unix ns), 0 when none
  int64_t ackTs = 0;  // capture time of the client's first pure ACK, 0 when none
  uint32_t usageListNode = utils::u64dllist::kNoNode;
  uint32_t hintedTs = 0;  // uptime seconds when made from a hint; 0 after real traffic
  std::atomic<uint32_t> syncStatus{kSyncActive};
  bool seenAck = false;            // the opening handshake is behind the connection
  bool lastOpWasARequest = false;  // the last segment with payload was a request
  // Where each direction (0 response, 1 request) stands in the sniffer's
  // index of held gaps; the capture task's, as ordering is.
  bool heldIndexed[2] = {false, false};
  pcap::pkt::PacketTime heldIndexedAt[2] = {};

  // Something is held behind a gap, or was when last indexed.
  bool heldOrIndexed() const {
    return holdsAny() || heldIndexed[0] || heldIndexed[1];
  }
};

}  // namespace zq::agents::proto::tcp::sniffer
