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
// - Messages: the message logic (message_framer.h) cuts each direction's
//   in-order bytes into requests and responses for the handler.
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
#include "agents/proto/tcp/stream/message_framer.h"
#include "agents/proto/tcp/stream/pending_hint.h"
#include "agents/proto/tcp/stream/push_result.h"
#include "agents/proto/tcp/stream/tcp_connection_handler.h"
#include "agents/proto/tcp/stream/tcp_stream.h"

namespace zq::agents::proto::tcp::stream {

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

// One segment put in order: its bytes continue its direction's, and
// gapBefore tells that bytes before it were given up on.
struct OrderedSegment {
  pcap::pkt::TcpPacket packet;
  bool gapBefore = false;
};

// Where ordering hands on each segment that continues its direction.
using InOrderSink = absl::FunctionRef<void(const pcap::pkt::TcpPacket& packet, bool gapBefore)>;

// The part of a tracked connection that reassembly reads and writes; the
// connection table's record extends it. The exchange and the ordering
// state are reassembly's own: only the operations below (and the friend
// functions that make up its steps) change them.
class ReassemblyState {
 public:
  // The connection's decoder, set up by whoever owns the connection (the
  // sniffer, the replay tool, tests); null while it is not decoded.
  TcpConnectionHandler* handler() const { return handler_.get(); }
  void setHandler(std::unique_ptr<TcpConnectionHandler> h) { handler_ = std::move(h); }
  // Destroys the decoder: the connection is no longer decoded.
  void dropHandler() { handler_.reset(); }
  // The buffers of the current messages: client to server, server to client.
  const tcpStream& request() const { return request_; }
  const tcpStream& response() const { return response_; }

  PendingHint& conninfo() { return conninfo_; }

  // Client sequence number just behind the request bytes seen; 0 after a
  // reset: no response is accepted until the next request.
  uint32_t nextSequenceNumber() const { return framer_.nextSequenceNumber(); }
  // A response message is being reassembled.
  bool processingResponse() const { return framer_.processingResponse(); }
  // Where a direction's ordering stands, and what it holds ahead of a gap.
  const DirectionOrder& order(bool requestDirection) const { return requestDirection ? requestOrder_ : responseOrder_; }
  const HeldSegments& held(bool requestDirection) const { return order(requestDirection).held; }
  bool holdsAny() const { return !requestOrder_.held.empty() || !responseOrder_.held.empty(); }

  // The decoder's state is dropped (OnClear, when there is a decoder): the
  // connection ends or stops being decoded.
  void clearDecoder() {
    if (handler_) handler_->OnClear();
    framer_.endResponse();
  }
  // Drops both buffered messages unread.
  void emptyMessages() {
    request_.Empty();
    response_.Empty();
  }

 private:
  friend PushResult pushPacket(ReassemblyState&, const pcap::pkt::TcpPacket&, int64_t);
  friend bool orderPacket(ReassemblyState&, const pcap::pkt::TcpPacket&, int64_t, InOrderSink);
  friend void orderAck(ReassemblyState&, const pcap::pkt::TcpPacket&, int64_t, InOrderSink);
  friend void giveUpGap(ReassemblyState&, bool, GapReason, InOrderSink);
  friend PushResult pushInOrder(ReassemblyState&, const pcap::pkt::TcpPacket&, bool, int64_t);
  friend void dropHeld(ReassemblyState&);
  friend void pushFIN(ReassemblyState&);

  std::unique_ptr<TcpConnectionHandler> handler_;
  tcpStream request_;
  tcpStream response_;
  PendingHint conninfo_;
  // What the framer works on: these members, by reference.
  const ConnectionMessages messages_{request_, response_, handler_, conninfo_};
  MessageFramer framer_;
  // Ordering's state, used only by the task that takes the segments.
  DirectionOrder requestOrder_;
  DirectionOrder responseOrder_;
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
