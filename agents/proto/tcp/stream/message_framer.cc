#include "agents/proto/tcp/stream/message_framer.h"

#include <algorithm>

#include "agents/proto/tcp/stream/discard_log.h"
#include "agents/proto/tcp/stream/held_segments.h"

namespace zq::agents::proto::tcp::stream {
namespace {

using pcap::pkt::kFlagACK;
using pcap::pkt::kFlagSYN;
using pcap::pkt::TcpPacket;

bool limitReached(size_t buffered, int64_t limit) {
  if (limit == 0) return false;
  return limit < 0 || buffered >= uint64_t(limit);
}

// The one packet that may still view the capture buffer after a handler
// call gets its own copy.
void saveUnsaved(tcpStream& s) {
  for (auto& p : s.packets) {
    if (!p.Saved) p.Save();
  }
}

// A segment that lands before buffered ones (out of order): the general
// insert, kept out of the packet path.
[[gnu::noinline]] void insertAt(tcpStream& s, size_t pos, const TcpPacket& P) {
  s.packets.insert(s.packets.begin() + ptrdiff_t(pos), P);
}

// Puts a segment into its place among the buffered ones: mostly behind
// them all, where appending skips the general insert. Inlined: every
// segment with payload passes here, and as a call it cost more than the
// append itself.
[[gnu::always_inline]] inline void bufferAt(tcpStream& s, size_t pos, const TcpPacket& P) {
  if (pos == s.packets.size()) [[likely]] {
    s.packets.push_back(P);
  } else {
    insertAt(s, pos, P);
  }
}

[[gnu::always_inline]] inline void deliverHint(const ConnectionMessages& m) {
  if (ConnectionNotePtr note = m.hint.Take()) note->DeliverTo(*m.handler);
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

}  // namespace

// The steps every segment takes are inlined into push (always_inline):
// naming them must not add calls to the packet path. The rare ones (a
// SYN, a flush, a full message) stay calls.

// One segment on its way through the framer's steps.
struct MessageFramer::Segment {
  const ConnectionMessages& m;
  const TcpPacket& P;
  bool isRequest;
  tcpStream& mine;   // its direction's buffer
  tcpStream& other;  // the other direction's
  bool gapBefore;
  // The exchange as it stood when the segment came.
  bool hadExchange;
  uint32_t exchangeBefore;
  // Its place among the buffered segments of its message.
  size_t pos = 0;
};

PushResult MessageFramer::push(const ConnectionMessages& m, const TcpPacket& P, bool gapBefore,
                               int64_t streamLengthLimit) {
  PushResult out;
  const FrameResult r = frame(m, P, gapBefore, streamLengthLimit);
  out.buffered = r == FrameResult::kBuffered;
  out.done = r == FrameResult::kStopTracking;
  return out;
}

[[gnu::always_inline]] inline FrameResult MessageFramer::frame(const ConnectionMessages& m, const TcpPacket& P,
                                                               bool gapBefore, int64_t streamLengthLimit) {
  tcpStream& mine = P.IsRequest ? m.request : m.response;
  tcpStream& other = P.IsRequest ? m.response : m.request;
  Segment s{m, P, P.IsRequest, mine, other, gapBefore, nextSequenceNumber_ != 0, exchangeStart_};
  const SegmentKind kind = classify(s);
  switch (kind) {
    case SegmentKind::kLateForPreviousExchange:
      // The previous exchange ended when the current request began: its
      // handler cycle is gone, and the bytes would only break the one
      // under way.
      return FrameResult::kSettled;
    case SegmentKind::kCrossingRequest:
      followCrossing(s);
      break;
    case SegmentKind::kStartsMessage:
      startMessage(s);
      break;
    case SegmentKind::kContinuesMessage:
      if (const std::optional<FrameResult> settled = continueMessage(s, streamLengthLimit)) return *settled;
      break;
  }
  if (P.Has(kFlagSYN)) return restartOnSyn(s);
  return s.isRequest ? deliverRequest(s, kind) : deliverResponse(s);
}

[[gnu::always_inline]] inline MessageFramer::SegmentKind MessageFramer::classify(const Segment& s) const {
  const TcpPacket& P = s.P;
  if (!s.isRequest && !P.Has(kFlagSYN) && continuesPreviousExchange(P.AckSeq)) {
    return SegmentKind::kLateForPreviousExchange;
  }
  bool ackMoved = P.AckSeq != s.mine.lastAck;
  if (processingResponse_ && !s.gapBefore) {
    if (s.isRequest) {
      // A request the client sent before it had every response byte seen:
      // it crossed the response on the wire, which goes on.
      if (P.Has(kFlagACK) && s.mine.packets.empty() && responseSeen_ && SeqBefore(P.AckSeq, responseEnd_)) {
        return SegmentKind::kCrossingRequest;
      }
    } else if (ackMoved && s.other.packets.empty() && nextSequenceNumber_ != 0 && SeqBefore(s.mine.lastAck, P.AckSeq) &&
               !SeqBefore(nextSequenceNumber_, P.AckSeq)) {
      // A response whose acknowledgement moved on within the request bytes
      // seen (the server read the next request while answering) continues.
      ackMoved = false;
    }
  }
  const bool starts = s.gapBefore || !s.other.packets.empty() || ackMoved || (s.isRequest && processingResponse_);
  return starts ? SegmentKind::kStartsMessage : SegmentKind::kContinuesMessage;
}

[[gnu::always_inline]] inline void MessageFramer::followCrossing(Segment& s) {
  s.mine.lastAck = s.P.AckSeq;
  s.mine.lastSeq = s.P.Seq;
  deliverHint(s.m);
}

[[gnu::always_inline]] inline void MessageFramer::startMessage(Segment& s) {
  if (!s.mine.packets.empty() || !s.other.packets.empty()) {
    const bool mineHeld = !s.mine.packets.empty();
    const bool wasResponding = processingResponse_;
    flush(s.m);
    if (s.isRequest) {
      reset(s.m);
      nextSequenceNumber_ = 0;
    } else if (mineHeld || wasResponding) {
      // A response after a response with another acknowledgement. A
      // response after a buffered request is the normal turn: no reset.
      reset(s.m);
    }
  } else if (s.isRequest || processingResponse_) {
    reset(s.m);
  }
  s.other.Empty();
  s.mine.lastAck = s.P.AckSeq;
  s.mine.lastSeq = s.P.Seq;
  deliverHint(s.m);
}

[[gnu::always_inline]] inline std::optional<FrameResult> MessageFramer::continueMessage(Segment& s,
                                                                               int64_t streamLengthLimit) {
  tcpStream& mine = s.mine;
  const TcpPacket& P = s.P;
  if (!mine.packets.empty() && limitReached(mine.packets.size(), streamLengthLimit)) {
    if (mine.packets.front().Payload.empty()) return FrameResult::kSettled;  // nuked: dropped
    bool stopped = false;
    if (!offerFull(s.m, mine, s.isRequest, &stopped)) {
      for (auto& p : mine.packets) p.DropPayload();
      return FrameResult::kSettled;
    }
    if (stopped) return FrameResult::kStopTracking;
  }
  if (mine.packets.empty()) {
    // Nothing buffered: a repeat of the last segment of a message that was
    // already consumed.
    if (P.Seq == mine.lastSeq && mine.lastSeq != 0) return FrameResult::kSettled;
    mine.lastSeq = P.Seq;
    return std::nullopt;
  }
  if (SeqBefore(mine.packets.back().Seq, P.Seq)) {
    mine.lastSeq = P.Seq;
    s.pos = mine.packets.size();
    return std::nullopt;
  }
  const auto it = std::lower_bound(mine.packets.begin(), mine.packets.end(), P.Seq,
                                   [](const TcpPacket& q, uint32_t seq) { return SeqBefore(q.Seq, seq); });
  if (it->Seq == P.Seq) return FrameResult::kSettled;  // duplicate
  s.pos = size_t(it - mine.packets.begin());
  if (s.pos == 0) {
    // The segment precedes the whole message: what was buffered cannot be
    // trusted as a message start.
    clear(s.m);
    s.other.Empty();
    nextSequenceNumber_ = 0;
  }
  return std::nullopt;
}

FrameResult MessageFramer::restartOnSyn(Segment& s) {
  clear(s.m);
  if (s.isRequest) nextSequenceNumber_ = s.P.Seq + 1;
  return FrameResult::kSettled;
}

[[gnu::always_inline]] inline FrameResult MessageFramer::deliverRequest(Segment& s, SegmentKind kind) {
  const TcpPacket& P = s.P;
  tcpStream& mine = s.mine;
  FrameResult result = FrameResult::kSettled;
  bufferAt(mine, s.pos, P);
  if (s.pos == 0) {
    TcpReader reader(&mine);
    switch (s.m.handler->OnRequest(P.Timestamp, reader)) {
      case DecoderResponse::kConsumed:
        mine.Empty();
        break;
      case DecoderResponse::kStopTracking:
        mine.Empty();
        result = FrameResult::kStopTracking;
        break;
      default:  // kIncomplete, and anything unexpected: keep the bytes
        saveUnsaved(mine);
        result = FrameResult::kBuffered;
        break;
    }
  } else {
    mine.packets[s.pos].Save();
    result = FrameResult::kBuffered;
  }
  if (kind != SegmentKind::kCrossingRequest) {
    s.other.Empty();
    processingResponse_ = false;
    if (kind == SegmentKind::kStartsMessage) {
      previousExchangeStart_ = s.hadExchange ? s.exchangeBefore : P.Seq;
      exchangeStart_ = P.Seq;
    }
  }
  const uint32_t end = P.Seq + uint32_t(P.Payload.size());
  if (nextSequenceNumber_ == 0 || SeqBefore(nextSequenceNumber_, end)) nextSequenceNumber_ = end;
  return result;
}

[[gnu::always_inline]] inline FrameResult MessageFramer::deliverResponse(Segment& s) {
  const TcpPacket& P = s.P;
  tcpStream& mine = s.mine;
  if (!acknowledgesExchange(P.AckSeq)) {
    if (!mine.packets.empty() || !s.other.packets.empty()) {
      LogDiscardedResponse(nextSequenceNumber_, P.AckSeq, s.pos, mine.packets.size(), s.other.packets.size());
    }
    flush(s.m);
    reset(s.m);
    nextSequenceNumber_ = 0;
    return FrameResult::kSettled;
  }
  bufferAt(mine, s.pos, P);
  // One message reads as one run: its segments carry the acknowledgement
  // it began with.
  mine.packets[s.pos].AckSeq = mine.lastAck;
  bool consumed = false;
  if (s.pos == 0) {
    TcpReader reader(&mine);
    consumed = s.m.handler->OnResponse(P.Timestamp, reader) == DecoderResponse::kConsumed;
  }
  if (consumed) {
    mine.Empty();
  } else {
    saveUnsaved(mine);
  }
  s.other.Empty();
  processingResponse_ = true;
  return consumed ? FrameResult::kSettled : FrameResult::kBuffered;
}

void MessageFramer::flush(const ConnectionMessages& m) {
  flushStream(m.request, [&](pcap::pkt::PacketTime ts, TcpReader& r) {
    m.handler->OnRequest(ts, r);
    processingResponse_ = false;
  });
  flushStream(m.response, [&](pcap::pkt::PacketTime ts, TcpReader& r) {
    m.handler->OnResponse(ts, r);
    processingResponse_ = true;
  });
}

[[gnu::always_inline]] inline void MessageFramer::reset(const ConnectionMessages& m) {
  m.handler->OnReset();
  processingResponse_ = false;
}

void MessageFramer::clear(const ConnectionMessages& m) {
  flush(m);
  m.handler->OnClear();
  processingResponse_ = false;
}

// A message that holds as many segments as the limit allows is offered
// once more, marked full, so that the handler can take what it needs and
// step over the rest. True when the handler took it (the stream is empty
// then) or made room by dropping consumed packets.
bool MessageFramer::offerFull(const ConnectionMessages& m, tcpStream& mine, bool isRequest, bool* stopped) {
  const size_t before = mine.packets.size();
  mine.full = true;
  TcpReader reader(&mine);
  const pcap::pkt::PacketTime ts = mine.packets.back().Timestamp;
  const DecoderResponse answer = isRequest ? m.handler->OnRequest(ts, reader) : m.handler->OnResponse(ts, reader);
  mine.full = false;
  if (answer == DecoderResponse::kConsumed || (isRequest && answer == DecoderResponse::kStopTracking)) {
    *stopped = answer == DecoderResponse::kStopTracking;
    mine.Empty();
    return true;
  }
  saveUnsaved(mine);
  return mine.packets.size() < before;
}

// Whether a response acknowledges request bytes of the exchange under way:
// all of them, or, when the server had not read the later ones yet, part.
[[gnu::always_inline]] inline bool MessageFramer::acknowledgesExchange(uint32_t ack) const {
  if (ack == nextSequenceNumber_) return true;
  if (nextSequenceNumber_ == 0) return false;
  return SeqBefore(exchangeStart_, ack) && SeqBefore(ack, nextSequenceNumber_);
}

// Whether a response with no response of the exchange under way before it
// acknowledges only the request bytes of the exchange before: the server
// sent it before it read the current request, so it is the rest of the
// previous response, which the current request crossed on the wire.
[[gnu::always_inline]] inline bool MessageFramer::continuesPreviousExchange(uint32_t ack) const {
  return !processingResponse_ && responseSeen_ && nextSequenceNumber_ != 0 && previousExchangeStart_ != exchangeStart_ &&
         SeqBefore(previousExchangeStart_, ack) && !SeqBefore(exchangeStart_, ack);
}

}  // namespace zq::agents::proto::tcp::stream
