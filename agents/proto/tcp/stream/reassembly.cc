#include "agents/proto/tcp/stream/reassembly.h"

#include <algorithm>

#include "agents/proto/tcp/stream/discard_log.h"

namespace zq::agents::proto::tcp::stream {
namespace {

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

void deliverHint(ReassemblyState& c) {
  if (auto hint = c.conninfo.Take()) c.handler->OnConninfo(std::move(*hint));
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

PushResult pushPacket(ReassemblyState& c, const TcpPacket& P, int64_t streamLengthLimit) {
  if (!c.handler) return {false, false};
  const bool isRequest = P.IsRequest;
  tcpStream& mine = isRequest ? c.request : c.response;
  tcpStream& other = isRequest ? c.response : c.request;
  size_t pos = 0;

  // 1. Where does the segment's message begin?
  const bool newMessage = !other.packets.empty() || P.AckSeq != mine.lastAck ||
                          (isRequest && c.processingResponse);
  if (newMessage) {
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
  } else if (!mine.packets.empty()) {
    // 2. Same message, data already buffered.
    if (limitReached(mine.packets.size(), streamLengthLimit)) {
      if (!mine.packets.front().Payload.empty()) {
        for (auto& p : mine.packets) p.DropPayload();
      }
      return {false, false};
    }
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
    // Same message, nothing buffered: a repeat of the last segment of a
    // message that was already consumed.
    if (P.Seq == mine.lastSeq && mine.lastSeq != 0) return {false, false};
    mine.lastSeq = P.Seq;
  }

  // 3. A new SYN starts the connection over.
  if (P.Has(pcap::pkt::kFlagSYN)) {
    pushFIN(c);
    c.handler->OnClear();
    c.processingResponse = false;
    if (isRequest) c.nextSequenceNumber = P.Seq + 1;
    return {false, false};
  }

  if (isRequest) {
    // 4. Request.
    PushResult result{false, false};
    mine.packets.insert(mine.packets.begin() + ptrdiff_t(pos), P);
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
    other.Empty();
    c.processingResponse = false;
    const uint32_t end = P.Seq + uint32_t(P.Payload.size());
    if (c.nextSequenceNumber == 0 || SeqBefore(c.nextSequenceNumber, end)) {
      c.nextSequenceNumber = end;
    }
    return result;
  }

  // 5. Response.
  if (c.nextSequenceNumber == P.AckSeq) {
    mine.packets.insert(mine.packets.begin() + ptrdiff_t(pos), P);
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

}  // namespace zq::agents::proto::tcp::stream
