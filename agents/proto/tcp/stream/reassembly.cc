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

bool limitReached(size_t buffered, int64_t limit) {
  if (limit == 0) return false;
  return limit < 0 || buffered >= uint64_t(limit);
}

// Segments held ahead of a gap: kMaxHeldBytes in HeldSegmentBound.
bool heldOverBound(const HeldSegments& h, int64_t limit) {
  return h.bytes() > kMaxHeldBytes || h.size() > HeldSegmentBound(limit);
}

// The one packet that may still view the capture buffer after a handler
// call gets its own copy.
void saveUnsaved(tcpStream& s) {
  for (auto& p : s.packets) {
    if (!p.Saved) p.Save();
  }
}

// Puts a segment into its place among the buffered ones: mostly behind
// them all, where appending skips the general insert.
void bufferAt(tcpStream& s, size_t pos, const TcpPacket& P) {
  if (pos == s.packets.size()) {
    s.packets.push_back(P);
  } else {
    s.packets.insert(s.packets.begin() + ptrdiff_t(pos), P);
  }
}

[[gnu::always_inline]] inline void deliverHint(ReassemblyState& c) {
  if (ConnectionNotePtr note = c.conninfo.Take()) note->DeliverTo(*c.handler);
}

// Offers a stream of more than one packet again, as long as the handler
// keeps consuming whole packets from its front.
template <class Offer>
void flushStream(tcpStream& s, Offer offer) {
  if (s.packets.size() > 1) {
    for (;;) {
      if (s.packets.front().Payload.empty()) break;  // nuked by the limit
      const size_t before = s.packets.size();
      TcpReader reader(&s);
      offer(s.packets.back().Timestamp, reader);
      const size_t after = s.packets.size();
      if (after == 0 || after >= before) break;
    }
  }
  s.Empty();
}

void reset(ReassemblyState& c) {
  c.handler->OnReset();
  c.processingResponse = false;
}

DirectionOrder& orderOf(ReassemblyState& c, bool request) { return request ? c.requestOrder : c.responseOrder; }

// Whether a response acknowledges request bytes of the exchange under way:
// all of them, or, when the server had not read the later ones yet, part.
bool acknowledgesExchange(const ReassemblyState& c, uint32_t ack) {
  if (ack == c.nextSequenceNumber) return true;
  if (c.nextSequenceNumber == 0) return false;
  return SeqBefore(c.exchangeStart, ack) && SeqBefore(ack, c.nextSequenceNumber);
}

// Whether a response with no response of the exchange under way before it
// acknowledges only the request bytes of the exchange before: the server
// sent it before it read the current request, so it is the rest of the
// previous response, which the current request crossed on the wire.
bool continuesPreviousExchange(const ReassemblyState& c, uint32_t ack) {
  return !c.processingResponse && c.responseSeen && c.nextSequenceNumber != 0 &&
         c.previousExchangeStart != c.exchangeStart && SeqBefore(c.previousExchangeStart, ack) &&
         !SeqBefore(c.exchangeStart, ack);
}

// A message that holds as many segments as the limit allows is offered
// once more, marked full, so that the handler can take what it needs and
// step over the rest. True when the handler took it (the stream is empty
// then) or made room by dropping consumed packets.
bool offerFull(ReassemblyState& c, tcpStream& mine, bool isRequest, bool* done) {
  const size_t before = mine.packets.size();
  mine.full = true;
  TcpReader reader(&mine);
  const pcap::pkt::PacketTime ts = mine.packets.back().Timestamp;
  const DecoderResponse answer = isRequest ? c.handler->OnRequest(ts, reader) : c.handler->OnResponse(ts, reader);
  mine.full = false;
  if (answer == DecoderResponse::kConsumed || (isRequest && answer == DecoderResponse::kStopTracking)) {
    *done = answer == DecoderResponse::kStopTracking;
    mine.Empty();
    return true;
  }
  saveUnsaved(mine);
  return mine.packets.size() < before;
}

// The message logic: one in-order segment with payload (or a SYN) of its
// direction. `gapBefore`: bytes before it were given up on.
PushResult messageStep(ReassemblyState& c, const TcpPacket& P, int64_t streamLengthLimit, bool gapBefore) {
  const bool isRequest = P.IsRequest;
  tcpStream& mine = isRequest ? c.request : c.response;
  tcpStream& other = isRequest ? c.response : c.request;
  size_t pos = 0;
  if (!isRequest && !P.Has(kFlagSYN) && continuesPreviousExchange(c, P.AckSeq)) {
    // The previous exchange ended when this request began: its handler
    // cycle is gone, and the bytes would only break the one under way.
    return {false, false};
  }
  const bool hadExchange = c.nextSequenceNumber != 0;
  const uint32_t exchangeBefore = c.exchangeStart;

  bool crossing = false;
  bool ackMoved = P.AckSeq != mine.lastAck;
  if (c.processingResponse && !gapBefore) {
    if (isRequest) {
      // A request the client sent before it had every response byte seen:
      // it crossed the response on the wire, which goes on.
      crossing = P.Has(kFlagACK) && mine.packets.empty() && c.responseSeen && SeqBefore(P.AckSeq, c.responseEnd);
    } else if (ackMoved && other.packets.empty() && c.nextSequenceNumber != 0 && SeqBefore(mine.lastAck, P.AckSeq) &&
               !SeqBefore(c.nextSequenceNumber, P.AckSeq)) {
      // A response whose acknowledgement moved on within the request bytes
      // seen (the server read the next request while answering) continues.
      ackMoved = false;
    }
  }

  // 1. Where does the segment's message begin?
  const bool newMessage = gapBefore || !other.packets.empty() || ackMoved || (isRequest && c.processingResponse);
  if (crossing) {
    mine.lastAck = P.AckSeq;
    mine.lastSeq = P.Seq;
    deliverHint(c);
  } else if (newMessage) {
    if (!mine.packets.empty() || !other.packets.empty()) {
      const bool mineHeld = !mine.packets.empty();
      const bool wasResponding = c.processingResponse;
      pushFIN(c);
      if (isRequest) {
        reset(c);
        c.nextSequenceNumber = 0;
      } else if (mineHeld || wasResponding) {
        // A response after a response with another acknowledgement. A
        // response after a buffered request is the normal turn: no reset.
        reset(c);
      }
    } else if (isRequest || c.processingResponse) {
      reset(c);
    }
    other.Empty();
    mine.lastAck = P.AckSeq;
    mine.lastSeq = P.Seq;
    deliverHint(c);
  } else {
    // 2. Same message.
    if (!mine.packets.empty() && limitReached(mine.packets.size(), streamLengthLimit)) {
      if (mine.packets.front().Payload.empty()) return {false, false};  // nuked: dropped
      bool done = false;
      if (!offerFull(c, mine, isRequest, &done)) {
        for (auto& p : mine.packets) p.DropPayload();
        return {false, false};
      }
      if (done) return {false, true};
    }
    if (!mine.packets.empty()) {
      if (SeqBefore(mine.packets.back().Seq, P.Seq)) {
        mine.lastSeq = P.Seq;
        pos = mine.packets.size();
      } else {
        const auto it = std::lower_bound(
            mine.packets.begin(), mine.packets.end(), P.Seq,
            [](const TcpPacket& q, uint32_t seq) { return SeqBefore(q.Seq, seq); });
        if (it->Seq == P.Seq) return {false, false};  // duplicate
        pos = size_t(it - mine.packets.begin());
        if (pos == 0) {
          // The segment precedes the whole message: what was buffered cannot
          // be trusted as a message start.
          pushFIN(c);
          c.handler->OnClear();
          c.processingResponse = false;
          other.Empty();
          c.nextSequenceNumber = 0;
        }
      }
    } else {
      // Nothing buffered: a repeat of the last segment of a message that was
      // already consumed.
      if (P.Seq == mine.lastSeq && mine.lastSeq != 0) return {false, false};
      mine.lastSeq = P.Seq;
    }
  }

  // 3. A new SYN starts the connection over.
  if (P.Has(kFlagSYN)) {
    pushFIN(c);
    c.handler->OnClear();
    c.processingResponse = false;
    if (isRequest) c.nextSequenceNumber = P.Seq + 1;
    return {false, false};
  }

  if (isRequest) {
    // 4. Request.
    PushResult result{false, false};
    bufferAt(mine, pos, P);
    if (pos == 0) {
      TcpReader reader(&mine);
      switch (c.handler->OnRequest(P.Timestamp, reader)) {
        case DecoderResponse::kConsumed:
          mine.Empty();
          break;
        case DecoderResponse::kStopTracking:
          mine.Empty();
          result.done = true;
          break;
        default:  // kIncomplete, and anything unexpected: keep the bytes
          saveUnsaved(mine);
          result.buffered = true;
          break;
      }
    } else {
      mine.packets[pos].Save();
      result.buffered = true;
    }
    if (!crossing) {
      other.Empty();
      c.processingResponse = false;
      if (newMessage) {
        c.previousExchangeStart = hadExchange ? exchangeBefore : P.Seq;
        c.exchangeStart = P.Seq;
      }
    }
    const uint32_t end = P.Seq + uint32_t(P.Payload.size());
    if (c.nextSequenceNumber == 0 || SeqBefore(c.nextSequenceNumber, end)) {
      c.nextSequenceNumber = end;
    }
    return result;
  }

  // 5. Response.
  if (acknowledgesExchange(c, P.AckSeq)) {
    bufferAt(mine, pos, P);
    // One message reads as one run: its segments carry the
    // acknowledgement it began with.
    mine.packets[pos].AckSeq = mine.lastAck;
    bool consumed = false;
    if (pos == 0) {
      TcpReader reader(&mine);
      consumed = c.handler->OnResponse(P.Timestamp, reader) == DecoderResponse::kConsumed;
    }
    if (consumed) {
      mine.Empty();
    } else {
      saveUnsaved(mine);
    }
    other.Empty();
    c.processingResponse = true;
    return {!consumed, false};
  }
  if (!mine.packets.empty() || !other.packets.empty()) {
    LogDiscardedResponse(c.nextSequenceNumber, P.AckSeq, pos, mine.packets.size(),
                         other.packets.size());
  }
  pushFIN(c);
  reset(c);
  c.nextSequenceNumber = 0;
  return {false, false};
}

// Ordering's work on one segment: where its bytes go, and the segments
// handed on meanwhile.
struct Order {
  ReassemblyState& c;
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
  ReassemblyState& c = w.c;
  DirectionOrder& other = orderOf(c, !P.IsRequest);
  if (!other.held.empty() && P.Has(kFlagACK) && SeqBefore(other.next, P.AckSeq)) {
    skipGaps(w, other, GapReason::kAcknowledged, &P.AckSeq);
  }
  for (DirectionOrder* o : {&c.requestOrder, &c.responseOrder}) {
    if (!o->held.empty() && P.Timestamp - o->held.since() > kHoldTime) skipGaps(w, *o, GapReason::kTimeLimit, nullptr);
  }
}

// Puts one segment of a direction in order; true when it is held.
bool place(Order& w, const TcpPacket& P) {
  DirectionOrder& o = orderOf(w.c, P.IsRequest);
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

// The message logic's view of the response bytes it took, for telling a
// request that crossed the response.
void noteResponse(ReassemblyState& c, const TcpPacket& P) {
  if (P.IsRequest) {
    if (P.Has(kFlagSYN)) c.responseSeen = false;
    return;
  }
  c.responseEnd = P.Seq + uint32_t(P.Payload.size());
  c.responseSeen = true;
}

}  // namespace

void pushFIN(ReassemblyState& c) {
  flushStream(c.request, [&](pcap::pkt::PacketTime ts, TcpReader& r) {
    c.handler->OnRequest(ts, r);
    c.processingResponse = false;
  });
  flushStream(c.response, [&](pcap::pkt::PacketTime ts, TcpReader& r) {
    c.handler->OnResponse(ts, r);
    c.processingResponse = true;
  });
}

void dropHeld(ReassemblyState& c) {
  dropHeldOf(c.requestOrder, GapReason::kConnectionEnd);
  dropHeldOf(c.responseOrder, GapReason::kConnectionEnd);
}

void pushClose(ReassemblyState& c) {
  dropHeld(c);
  pushFIN(c);
}

bool orderPacket(ReassemblyState& c, const TcpPacket& P, int64_t streamLengthLimit, InOrderSink sink) {
  Order w{c, streamLengthLimit, sink};
  DirectionOrder& mine = orderOf(c, P.IsRequest);
  if (P.Has(kFlagSYN)) {
    // A copy of the SYN already seen (sent again, or duplicated on the
    // way) starts nothing: the connection is under way.
    if (mine.synSeen && P.Seq == mine.isn) return false;
    // The direction's sequence space starts (over) here; a client's SYN
    // starts the whole connection over.
    dropHeldOf(mine, GapReason::kConnectionEnd);
    if (P.IsRequest) {
      dropHeldOf(c.responseOrder, GapReason::kConnectionEnd);
      c.responseOrder.known = false;
      c.responseOrder.gapSkipped = false;
      c.responseOrder.synSeen = false;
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
  Order w{c, streamLengthLimit, sink};
  giveUpStale(w, P);
}

void giveUpGap(ReassemblyState& c, bool request, GapReason why, InOrderSink sink) {
  Order w{c, 0, sink};
  DirectionOrder& o = orderOf(c, request);
  if (!o.held.empty()) skipGap(w, o, why);
}

PushResult pushOrdered(ReassemblyState& c, int64_t streamLengthLimit, OrderingStep step) {
  PushResult out{false, false};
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
  if (!c.handler) return {false, false};
  noteResponse(c, P);
  PushResult r{false, false};
  if (!P.Payload.empty() || P.Has(kFlagSYN)) r = messageStep(c, P, streamLengthLimit, gapBefore);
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
  if (!c.handler) return {false, false};
  // The common case, kept short: nothing held in either direction, and a
  // segment with payload that goes on exactly where its direction stands.
  DirectionOrder& o = orderOf(c, P.IsRequest);
  if (P.Seq == o.next && o.known && !o.gapSkipped && !P.Payload.empty() &&
      (P.Flags & (kFlagSYN | kFlagFIN)) == 0 && c.requestOrder.held.empty() && c.responseOrder.held.empty()) {
    o.next = P.Seq + uint32_t(P.Payload.size());
    if (!P.IsRequest) {
      c.responseEnd = o.next;
      c.responseSeen = true;
    }
    return messageStep(c, P, streamLengthLimit, false);
  }
  return pushOther(c, P, streamLengthLimit);
}

}  // namespace zq::agents::proto::tcp::stream
