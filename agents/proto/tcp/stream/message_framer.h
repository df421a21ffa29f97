// MessageFramer: the message half of a connection's reassembly. It takes
// each direction's segments in order (after ordering, reassembly.h) and
// cuts them into messages, one request or one response at a time, for
// the connection's handler.
//
// Contract:
// - A message begins when the other direction has buffered data, when the
//   acknowledgement number changes, or when a request arrives while a
//   response is being reassembled. The handler is called at once only for
//   a message's first segment; later segments are kept (saved copies) and
//   the whole message is offered again by the flush that the next
//   message, or the end of the connection, triggers.
// - Responses come back in request order: a response is accepted when it
//   acknowledges request bytes of the exchange under way, and a response
//   whose acknowledgement moves on within them (the server read the next
//   request meanwhile) is still the same message. A request that the
//   client sent before it had all the response bytes seen (it crossed the
//   response on the wire) is offered without OnReset while the response
//   goes on. When the capture saw that request before the rest of the
//   response, the request began the next exchange; the rest of the
//   previous response, which acknowledges only the previous request, is
//   then dropped and the exchange under way goes on.
// - A client's SYN starts the connection over (OnClear).
// - A message that reaches the stream-length limit is offered once more
//   with tcpStream::full set; unless the handler then takes it (kConsumed)
//   or drops packets, its payloads are dropped and the rest of it with
//   them (the stream is nuked until the next message).
// - The framer keeps the state of the exchange; the buffers, the handler
//   and the pending hint belong to the connection and are passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "agents/proto/tcp/stream/pending_hint.h"
#include "agents/proto/tcp/stream/push_result.h"
#include "agents/proto/tcp/stream/tcp_connection_handler.h"
#include "agents/proto/tcp/stream/tcp_stream.h"

namespace zq::agents::proto::tcp::stream {

// What became of one segment in the message logic.
enum class FrameResult : uint8_t {
  // Nothing of it stays buffered: its message was taken by the handler, or
  // the segment was dropped (a repeat, the rest of an exchange that is
  // over, a SYN that starts the connection over).
  kSettled,
  // It stays buffered: its message is incomplete.
  kBuffered,
  // The handler answered kStopTracking.
  kStopTracking,
};

// What the framer works on, owned by the connection.
struct ConnectionMessages {
  tcpStream& request;   // client to server
  tcpStream& response;  // server to client
  std::unique_ptr<TcpConnectionHandler>& handler;  // set while the framer runs
  PendingHint& hint;
};

class MessageFramer {
 public:
  // One in-order segment with payload, or a SYN, of its direction.
  // `gapBefore`: bytes before it were given up on. The frame result as
  // the connection table reads it (buffered, or done).
  PushResult push(const ConnectionMessages& m, const pcap::pkt::TcpPacket& P, bool gapBefore,
                  int64_t streamLengthLimit);

  // Offers both buffered messages to the handler once more and empties
  // the buffers.
  void flush(const ConnectionMessages& m);

  // Every in-order segment passes here first, also those without payload:
  // the response bytes taken tell a request that crossed the response.
  void noteSegment(const pcap::pkt::TcpPacket& P) {
    if (P.IsRequest) {
      if (P.Has(pcap::pkt::kFlagSYN)) responseSeen_ = false;
      return;
    }
    noteResponseEnd(P.Seq + uint32_t(P.Payload.size()));
  }
  void noteResponseEnd(uint32_t end) {
    responseEnd_ = end;
    responseSeen_ = true;
  }

  // The handler was cleared: no response is under way.
  void endResponse() { processingResponse_ = false; }

  // Client sequence number just behind the request bytes seen; 0 after a
  // reset (no response is accepted until the next request).
  uint32_t nextSequenceNumber() const { return nextSequenceNumber_; }
  // A response message is being reassembled.
  bool processingResponse() const { return processingResponse_; }

 private:
  // Where a segment stands towards the message under way.
  enum class SegmentKind : uint8_t {
    kLateForPreviousExchange,  // the rest of a response whose exchange is over
    kCrossingRequest,          // a request sent before the response under way was all seen
    kStartsMessage,
    kContinuesMessage,
  };
  struct Segment;

  FrameResult frame(const ConnectionMessages& m, const pcap::pkt::TcpPacket& P, bool gapBefore,
                    int64_t streamLengthLimit);
  SegmentKind classify(const Segment& s) const;
  void followCrossing(Segment& s);
  void startMessage(Segment& s);
  std::optional<FrameResult> continueMessage(Segment& s, int64_t streamLengthLimit);
  FrameResult restartOnSyn(Segment& s);
  FrameResult deliverRequest(Segment& s, SegmentKind kind);
  FrameResult deliverResponse(Segment& s);

  void reset(const ConnectionMessages& m);
  // The buffered message cannot be trusted as a message start: start over.
  void clear(const ConnectionMessages& m);
  bool offerFull(const ConnectionMessages& m, tcpStream& mine, bool isRequest, bool* stopped);
  bool acknowledgesExchange(uint32_t ack) const;
  bool continuesPreviousExchange(uint32_t ack) const;

  uint32_t nextSequenceNumber_ = 0;
  bool processingResponse_ = false;
  // The first request byte of the exchange under way (the request that
  // began the current request message): a response must acknowledge bytes
  // after it, and none past nextSequenceNumber_.
  uint32_t exchangeStart_ = 0;
  // The exchangeStart_ of the exchange before: a response acknowledging
  // request bytes from there up to exchangeStart_ is the rest of that
  // exchange's response.
  uint32_t previousExchangeStart_ = 0;
  // The sequence number behind the last response segment taken
  // (responseSeen_: there was one since the client's SYN).
  uint32_t responseEnd_ = 0;
  bool responseSeen_ = false;
};

}  // namespace zq::agents::proto::tcp::stream
