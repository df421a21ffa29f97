#include "agents/proto/tcp/stream/reassembly.h"

#include <algorithm>
#include <optional>

#include "agents/proto/tcp/stream/discard_log.h"

namespace zq::agents::proto::tcp::stream {
namespace {

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagFIN;
using pcap::pkt::kFlagSYN;
using pcap::pkt::TcpPacket;

// Segments held ahead of a gap: kMaxHeldBytes in HeldSegmentBound.
bool heldOverBound(const HeldSegments& h, int64_t limit) {
  return h.bytes() > kMaxHeldBytes || h.size() > HeldSegmentBound(limit);
}

// Ordering's work on one segment: where its bytes go, and the segments
// handed on meanwhile.
struct Order {
  DirectionOrder& request;
  DirectionOrder& response;
  int64_t limit;
  InOrderSink sink;
  bool finReached = false;
};

void handOn(Order& w, DirectionOrder& o, const TcpPacket& P);

// Hands on the held segments that the position has reached.
void drain(Order& w, DirectionOrder& o) {
  while (!o.held.empty() && !w.finReached && !SeqBefore(o.next, o.held.front().Seq)) {
    const TcpPacket p = o.held.PopFront();
    if (SeqBefore(o.next, SeqEnd(p))) handOn(w, o, p);  // else covered by what went before
  }
}

// An in-order segment (it may begin before the position: only its new
// bytes go on), with its FIN.
void handOn(Order& w, DirectionOrder& o, const TcpPacket& P) {
  const TcpPacket* q = &P;
  std::optional<TcpPacket> trimmed;
  if (SeqBefore(P.Seq, o.next)) {
    trimmed = P;
    const size_t cut = std::min<size_t>(uint32_t(o.next - P.Seq), P.Payload.size());
    trimmed->Payload = P.Payload.subspan(cut);
    trimmed->Seq = o.next;
    q = &*trimmed;
  }
  o.next = SeqEnd(*q);
  const bool gap = o.gapSkipped;
  o.gapSkipped = false;
  if (q->Has(kFlagFIN)) w.finReached = true;
  w.sink(*q, gap);
}

// Drops held segments whose bytes all went on already (the copy of a FIN
// reached meanwhile, say): they are no part of any gap.
void dropCovered(DirectionOrder& o) {
  while (!o.held.empty() && !SeqBefore(o.next, SeqEnd(o.held.front()))) o.held.PopFront();
}

// The bytes missing before the first held segment; 0 when it overlaps
// what went on.
uint32_t missingBefore(const DirectionOrder& o) {
  const uint32_t first = o.held.front().Seq;
  return SeqBefore(o.next, first) ? first - o.next : 0;
}

// Gives up on the oldest gap of a direction: the bytes held behind it go
// on as a new message.
void skipGap(Order& w, DirectionOrder& o, GapReason why) {
  dropCovered(o);
  if (o.held.empty()) return;
  const TcpPacket& first = o.held.front();
  CountGap(first, missingBefore(o), o.held.size(), o.held.bytes(), why);
  o.next = first.Seq;
  o.gapSkipped = true;
  drain(w, o);
}

// Gives up on the gaps of one direction that `ack` is past, or on all of
// them without one.
void skipGaps(Order& w, DirectionOrder& o, GapReason why, const uint32_t* ack) {
  while (!o.held.empty() && !w.finReached && (ack == nullptr || SeqBefore(o.next, *ack))) skipGap(w, o, why);
}

void dropHeldOf(DirectionOrder& o, GapReason why) {
  dropCovered(o);
  if (o.held.empty()) return;
  CountGap(o.held.front(), missingBefore(o), o.held.size(), o.held.bytes(), why);
  o.held.Clear();
}

// Gaps that will not fill: the peer has the bytes (P acknowledges past
// them), or they have been open too long.
void giveUpStale(Order& w, const TcpPacket& P) {
  DirectionOrder& other = P.IsRequest ? w.response : w.request;
  if (!other.held.empty() && P.Has(kFlagACK) && SeqBefore(other.next, P.AckSeq)) {
    skipGaps(w, other, GapReason::kAcknowledged, &P.AckSeq);
  }
  for (DirectionOrder* o : {&w.request, &w.response}) {
    if (!o->held.empty() && P.Timestamp - o->held.since() > kHoldTime) skipGaps(w, *o, GapReason::kTimeLimit, nullptr);
  }
}

// Puts one segment of a direction in order; true when it is held.
bool place(Order& w, const TcpPacket& P) {
  DirectionOrder& o = P.IsRequest ? w.request : w.response;
  if (!o.known) {
    o.known = true;
    o.next = P.Seq;
  }
  const uint32_t end = SeqEnd(P);
  const bool nothingNew = !SeqBefore(o.next, end);
  const bool ahead = SeqBefore(o.next, P.Seq);
  if ((nothingNew && uint32_t(o.next - end) > kSequenceWindow) || (ahead && uint32_t(P.Seq - o.next) > kSequenceWindow)) {
    // Not this stream's bytes: a new one on the same endpoints.
    if (o.held.empty()) {
      CountGap(P, P.Seq - o.next, 0, 0, GapReason::kSequenceJump);
    } else {
      dropHeldOf(o, GapReason::kSequenceJump);
    }
    o.next = P.Seq;
    o.gapSkipped = true;
    handOn(w, o, P);
    return false;
  }
  if (nothingNew) return false;  // a repeat of bytes handed on already
  if (ahead) {
    o.held.Hold(P);
    // The oldest gaps go first, until what is held behind the rest fits.
    while (heldOverBound(o.held, w.limit) && !w.finReached) skipGap(w, o, GapReason::kHeldLimit);
    return true;
  }
  handOn(w, o, P);
  drain(w, o);
  return false;
}

}  // namespace

void pushFIN(ReassemblyState& c) {
  if (!c.handler_) {
    c.emptyMessages();
    return;
  }
  c.framer_.flush(c.messages_);
}

void dropHeld(ReassemblyState& c) {
  dropHeldOf(c.requestOrder_, GapReason::kConnectionEnd);
  dropHeldOf(c.responseOrder_, GapReason::kConnectionEnd);
}

void pushClose(ReassemblyState& c) {
  dropHeld(c);
  pushFIN(c);
}

bool orderPacket(ReassemblyState& c, const TcpPacket& P, int64_t streamLengthLimit, InOrderSink sink) {
  Order w{c.requestOrder_, c.responseOrder_, streamLengthLimit, sink};
  DirectionOrder& mine = P.IsRequest ? c.requestOrder_ : c.responseOrder_;
  if (P.Has(kFlagSYN)) {
    // A copy of the SYN already seen (sent again, or duplicated on the
    // way) starts nothing: the connection is under way.
    if (mine.synSeen && P.Seq == mine.isn) return false;
    // The direction's sequence space starts (over) here; a client's SYN
    // starts the whole connection over.
    dropHeldOf(mine, GapReason::kConnectionEnd);
    if (P.IsRequest) {
      dropHeldOf(c.responseOrder_, GapReason::kConnectionEnd);
      c.responseOrder_.known = false;
      c.responseOrder_.gapSkipped = false;
      c.responseOrder_.synSeen = false;
    }
    mine.known = true;
    mine.next = P.Seq + 1;
    mine.gapSkipped = false;
    mine.synSeen = true;
    mine.isn = P.Seq;
    sink(P, false);
    return false;
  }
  giveUpStale(w, P);
  if (w.finReached) return false;  // what comes after a FIN is no part of the connection
  return place(w, P);
}

void orderAck(ReassemblyState& c, const TcpPacket& P, int64_t streamLengthLimit, InOrderSink sink) {
  Order w{c.requestOrder_, c.responseOrder_, streamLengthLimit, sink};
  giveUpStale(w, P);
}

void giveUpGap(ReassemblyState& c, bool request, GapReason why, InOrderSink sink) {
  Order w{c.requestOrder_, c.responseOrder_, 0, sink};
  DirectionOrder& o = request ? c.requestOrder_ : c.responseOrder_;
  if (!o.held.empty()) skipGap(w, o, why);
}

PushResult pushOrdered(ReassemblyState& c, int64_t streamLengthLimit, OrderingStep step) {
  PushResult out;
  const bool held = step([&](const TcpPacket& s, bool gapBefore) {
    if (out.done) {
      // The decoder stopped: the rest is dropped, as a worker drops it.
      if (s.Has(kFlagFIN)) out.closed = true;
      return;
    }
    const PushResult r = pushInOrder(c, s, gapBefore, streamLengthLimit);
    out.buffered = r.buffered;
    out.done = r.done;
    out.closed = out.closed || r.closed;
  });
  if (held) out.buffered = true;
  return out;
}

PushResult pushInOrder(ReassemblyState& c, const TcpPacket& P, bool gapBefore, int64_t streamLengthLimit) {
  PushResult r;
  if (!c.handler_) return r;
  c.framer_.noteSegment(P);
  if (!P.Payload.empty() || P.Has(kFlagSYN)) r = c.framer_.push(c.messages_, P, gapBefore, streamLengthLimit);
  if (P.Has(kFlagFIN)) r.closed = true;
  return r;
}

namespace {

// Everything but the common case: SYN, FIN, segments out of order or
// repeated, and any segment while something is held.
[[gnu::noinline]] PushResult pushOther(ReassemblyState& c, const TcpPacket& P, int64_t streamLengthLimit) {
  return pushOrdered(c, streamLengthLimit, [&](InOrderSink sink) { return orderPacket(c, P, streamLengthLimit, sink); });
}

}  // namespace

PushResult pushPacket(ReassemblyState& c, const TcpPacket& P, int64_t streamLengthLimit) {
  if (!c.handler_) return PushResult{};
  // The common case, kept short: nothing held in either direction, and a
  // segment with payload that goes on exactly where its direction stands.
  DirectionOrder& o = P.IsRequest ? c.requestOrder_ : c.responseOrder_;
  if (P.Seq == o.next && o.known && !o.gapSkipped && !P.Payload.empty() &&
      (P.Flags & (kFlagSYN | kFlagFIN)) == 0 && c.requestOrder_.held.empty() && c.responseOrder_.held.empty()) {
    o.next = P.Seq + uint32_t(P.Payload.size());
    if (!P.IsRequest) c.framer_.noteResponseEnd(o.next);
    return c.framer_.push(c.messages_, P, false, streamLengthLimit);
  }
  return pushOther(c, P, streamLengthLimit);
}

}  // namespace zq::agents::proto::tcp::stream
