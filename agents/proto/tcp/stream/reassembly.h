// Per-connection reassembly: buffers each direction's segments into
// messages (one request, or one response) and offers them to the
// connection's handler.
//
// Contract:
// - Each direction is first put in order: bytes at or below what was
//   already handed on are dropped (a segment that overlaps them goes on
//   with its new bytes only), segments ahead of a gap are held (saved
//   copies, bounded by kMaxHeldBytes and kMaxHeldSegments) and handed on
//   in order once the gap fills. Sequence numbers are compared modulo 2^32
//   (serial arithmetic).
// - A gap is given up on (counted and logged once, see discard_log.h) when
//   the peer acknowledges bytes past it (the capture missed them; a pure
//   acknowledgement counts, see orderAck), when it has been open for
//   kHoldTime of capture time (timed from the earliest arrival still held
//   behind it), or when the bound is reached (the oldest gap first, until
//   the rest fits): the cycle in flight is reset and the held bytes go on
//   as the start of a new message. The connection table also gives up
//   gaps of connections that have gone quiet, and the oldest of all when
//   the process's held data passes its budget (giveUpGap). At the
//   connection's end segments still held are dropped: the peer never had
//   them in order either.
// - A SYN that repeats the initial sequence number already seen in its
//   direction is a copy and changes nothing.
// - A FIN is part of its direction's sequence: its payload is handed on
//   first, and the result says `closed` once the FIN itself is reached.
// - Two stages: ordering (orderPacket, the DirectionOrder state) runs on
//   the task that takes the capture's segments, so that the connection
//   table knows at once when a FIN is reached; the message logic
//   (pushInOrder, everything else) runs where the connection is decoded,
//   the capture task or the connection's worker. pushPacket is both on
//   one task.
// - Messages: a message begins when the other direction has buffered data,
//   when the acknowledgement number changes, or when a request arrives
//   while a response is being reassembled. The handler is called at once
//   only for a message's first segment; later segments are kept (saved
//   copies) and the whole message is offered again by the flush that the
//   next message, or the end of the connection, triggers (pushFIN).
// - Responses come back in request order: a response is accepted when it
//   acknowledges request bytes of the exchange under way, and a response
//   whose acknowledgement moves on within them (the server read the next
//   request meanwhile) is still the same message. A request that the
//   client sent before it had all the response bytes seen (it crossed the
//   response on the wire) breaks nothing: it is offered without OnReset
//   while the response goes on. When the capture saw that request before
//   the rest of the response, the request began the next exchange; the
//   rest of the previous response, which acknowledges only the previous
//   request, is then dropped and the exchange under way goes on.
// - A message that reaches the stream-length limit is offered once more
//   with tcpStream::full set; unless the handler then takes it (kConsumed)
//   or drops packets, its payloads are dropped and the rest of it with
//   them (the stream is nuked until the next message).
// - One task at a time reassembles a connection; only `conninfo` is written
//   by other tasks (atomically). Handler faults are not caught here.
// - The packet passed in may view the capture buffer: it is copied (Save)
//   only when it stays buffered or held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "absl/functional/function_ref.h"
#include "agents/proto/pcap/pkt/payload_pool.h"
#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "agents/proto/tcp/stream/connection_note.h"
#include "agents/proto/tcp/stream/discard_log.h"
#include "agents/proto/tcp/stream/held_segments.h"
#include "agents/proto/tcp/stream/tcp_connection_handler.h"
#include "agents/proto/tcp/stream/tcp_stream.h"

namespace zq::agents::proto::tcp::stream {

// A note for one connection, waiting for delivery. Set from the hint task,
// taken by whoever reassembles the connection; a newer note replaces an
// undelivered older one.
class PendingHint {
 public:
  PendingHint() = default;
  PendingHint(const PendingHint&) = delete;
  PendingHint& operator=(const PendingHint&) = delete;
  ~PendingHint() { delete slot_.load(std::memory_order_acquire); }

  void Store(ConnectionNotePtr note) {
    delete slot_.exchange(new ConnectionNotePtr(std::move(note)), std::memory_order_acq_rel);
  }
  // The note waiting, or null.
  ConnectionNotePtr Take() {
    std::unique_ptr<ConnectionNotePtr> box(slot_.exchange(nullptr, std::memory_order_acq_rel));
    return box ? std::move(*box) : nullptr;
  }
  bool Pending() const { return slot_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::atomic<ConnectionNotePtr*> slot_{nullptr};
};

// Where one direction's bytes stand, and what arrived ahead of them.
struct DirectionOrder {
  bool known = false;  // `next` is set: by a SYN, or by the first segment seen
  uint32_t next = 0;   // the first sequence number not yet handed on
  bool synSeen = false;  // isn is the direction's SYN's sequence number
  uint32_t isn = 0;
  // Bytes before `next` were given up on: what follows begins a new message.
  bool gapSkipped = false;
  HeldSegments held;   // segments ahead of `next`
};

// The part of a tracked connection that reassembly reads and writes; the
// connection table's record extends it.
struct ReassemblyState {
  tcpStream request;   // client to server
  tcpStream response;  // server to client
  std::unique_ptr<TcpConnectionHandler> handler;
  PendingHint conninfo;
  // Client sequence number just behind the request bytes seen. 0 after a
  // reset: no response is accepted until the next request.
  uint32_t nextSequenceNumber = 0;
  // A response message is being reassembled.
  bool processingResponse = false;
  // The first request byte of the exchange under way (the request that
  // began the current request message): a response must acknowledge bytes
  // after it, and none past nextSequenceNumber.
  uint32_t exchangeStart = 0;
  // The exchangeStart of the exchange before: a response acknowledging
  // request bytes from there up to exchangeStart is the rest of that
  // exchange's response.
  uint32_t previousExchangeStart = 0;
  // The sequence number behind the last response segment the message
  // logic took (responseSeen: there was one since the client's SYN).
  uint32_t responseEnd = 0;
  bool responseSeen = false;
  // Ordering's state, used only by the task that takes the segments.
  DirectionOrder requestOrder;
  DirectionOrder responseOrder;
};

// One segment put in order: its bytes continue its direction's, and
// gapBefore tells that bytes before it were given up on.
struct OrderedSegment {
  pcap::pkt::TcpPacket packet;
  bool gapBefore = false;
};

struct PushResult {
  bool buffered = false;  // the segment stays buffered or held: its message is incomplete
  bool done = false;      // the handler answered kStopTracking
  bool closed = false;    // a FIN was reached in sequence: the connection ends
  bool operator==(const PushResult&) const = default;
};

// `stream-length-limit`: segments buffered per direction and message; 0 is
// no limit, a negative value is reached as soon as one packet is buffered.
inline constexpr int64_t kDefaultStreamLengthLimit = 400;
// The largest limit taken: far above any message a decoder needs whole,
// while a larger one would let one connection buffer gigabytes.
inline constexpr int64_t kMaxStreamLengthLimit = 65536;
// What is held ahead of a gap per direction: the bytes a thread's payload
// pool keeps for reuse, in at most as many segments as those bytes make
// in segments of 512 bytes (or the stream-length limit's, when larger, up
// to kMaxStreamLengthLimit). A gap stays open until the sender's
// retransmission arrives, and everything in flight behind it arrives
// meanwhile: a whole TCP window, which at an Ethernet MTU is far more
// than 400 segments.
inline constexpr uint64_t kMaxHeldBytes = pcap::pkt::PayloadPool::kKeptBytes;
inline constexpr uint64_t kMaxHeldSegments = kMaxHeldBytes / 512;
// The segments a direction may hold with this stream-length limit.
inline uint64_t HeldSegmentBound(int64_t streamLengthLimit) {
  const int64_t limit = streamLengthLimit < kMaxStreamLengthLimit ? streamLengthLimit : kMaxStreamLengthLimit;
  return limit > int64_t(kMaxHeldSegments) ? uint64_t(limit) : kMaxHeldSegments;
}
// Capture time a gap may stay open before it is given up on. Far beyond
// the retransmission times of a live connection: only a gap the capture
// itself lost, on a connection whose peer never acknowledges anything
// again, waits this long.
inline constexpr std::chrono::seconds kHoldTime{10};
// A segment further than this outside its direction's position (behind it
// or ahead of it) is not a retransmission or a reordering but a new
// stream on the same endpoints whose start was not captured (senders keep
// far less than this unacknowledged).
inline constexpr uint32_t kSequenceWindow = 1u << 24;

// Adds one segment that carries payload, SYN or FIN (no RST); IsRequest
// gives its direction. `streamLengthLimit` is the capture's stream-length
// limit. Both stages on the calling task.
PushResult pushPacket(ReassemblyState& conn, const pcap::pkt::TcpPacket& packet, int64_t streamLengthLimit);

// Stage one: puts one segment (as for pushPacket) of its direction in order
// and hands on each segment that now continues it (none when it is held or
// a repeat, several when it fills a gap), up to and with a FIN. True when
// the segment is held. The segments handed on may view the capture buffer.
using InOrderSink = absl::FunctionRef<void(const pcap::pkt::TcpPacket& packet, bool gapBefore)>;
bool orderPacket(ReassemblyState& conn, const pcap::pkt::TcpPacket& packet, int64_t streamLengthLimit,
                 InOrderSink sink);

// Stage one for a pure acknowledgement (no payload, SYN, FIN or RST): the
// acknowledgement and time rules only. The segments it hands on, when it
// gives a gap up, may view the capture buffer.
void orderAck(ReassemblyState& conn, const pcap::pkt::TcpPacket& packet, int64_t streamLengthLimit,
              InOrderSink sink);

// Stage one: gives up the front gap of one direction (which must hold
// something), handing on what it held behind it; used by the connection
// table for quiet connections and for the process's budget.
void giveUpGap(ReassemblyState& conn, bool request, GapReason why, InOrderSink sink);

// Both stages on the calling task: runs an ordering step (orderPacket,
// orderAck or giveUpGap, given the sink) with the segments it hands on
// going through the message logic; the results add up as pushPacket's.
using OrderingStep = absl::FunctionRef<bool(InOrderSink sink)>;
PushResult pushOrdered(ReassemblyState& conn, int64_t streamLengthLimit, OrderingStep step);

// Stage two: one segment that orderPacket handed on, through the message
// logic; `closed` when it carries the FIN.
PushResult pushInOrder(ReassemblyState& conn, const pcap::pkt::TcpPacket& packet, bool gapBefore,
                       int64_t streamLengthLimit);

// Drops (and counts) the segments ordering still holds behind a gap: the
// connection ends. On the task that orders the connection's segments.
void dropHeld(ReassemblyState& conn);

// Offers both buffered messages to the handler once more and empties the
// streams: at a message boundary, a new SYN, an out-of-order start, a
// response that does not follow the request, and (through pushClose) when
// the connection ends.
void pushFIN(ReassemblyState& conn);

// The connection ends, both stages on one task: dropHeld, then pushFIN.
void pushClose(ReassemblyState& conn);

}  // namespace zq::agents::proto::tcp::stream
