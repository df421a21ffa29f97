// Per-connection reassembly: buffers each direction's segments into
// messages (one request, or one response) and offers them to the
// connection's handler.
//
// Contract:
// - A message begins when the other direction has buffered data, when the
//   acknowledgement number changes, or when a request arrives while a
//   response is being reassembled. The handler is called at once only for
//   a message's first segment; later segments are kept (saved copies) and
//   the whole message is offered again by the flush that the next message,
//   or the end of the connection, triggers (pushFIN).
// - Sequence numbers are compared modulo 2^32 (serial arithmetic), so a
//   message that straddles the wrap of the sequence space stays in order.
// - Duplicates, segments beyond the stream length limit, retransmissions of
//   a consumed message and responses that do not acknowledge the request
//   bytes seen are dropped.
// - One task at a time reassembles a connection; only `conninfo` is written
//   by other tasks (atomically). Handler faults are not caught here.
// - The packet passed in may view the capture buffer: it is copied (Save)
//   only when it stays buffered.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "agents/common/metric_agent_data.h"
#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "agents/proto/tcp/stream/tcp_connection_handler.h"
#include "agents/proto/tcp/stream/tcp_stream.h"

namespace zq::agents::proto::tcp::stream {

// A hint for one connection, waiting for delivery. Set from the hint task,
// taken by whoever reassembles the connection; a newer hint replaces an
// undelivered older one.
class PendingHint {
 public:
  PendingHint() = default;
  PendingHint(const PendingHint&) = delete;
  PendingHint& operator=(const PendingHint&) = delete;
  ~PendingHint() { delete slot_.load(std::memory_order_acquire); }

  void Store(common::MetricAgentData hint) {
    delete slot_.exchange(new common::MetricAgentData(std::move(hint)), std::memory_order_acq_rel);
  }
  std::unique_ptr<common::MetricAgentData> Take() {
    return std::unique_ptr<common::MetricAgentData>(
        slot_.exchange(nullptr, std::memory_order_acq_rel));
  }
  bool Pending() const { return slot_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::atomic<common::MetricAgentData*> slot_{nullptr};
};

// The part of a tracked connection that reassembly reads and writes; the
// connection table's record extends it.
struct ReassemblyState {
  tcpStream request;   // client to server
  tcpStream response;  // server to client
  std::unique_ptr<TcpConnectionHandler> handler;
  PendingHint conninfo;
  // Client sequence number just behind the request bytes seen; a response
  // is accepted only when it acknowledges exactly this. 0 after a reset.
  uint32_t nextSequenceNumber = 0;
  // A response message is being reassembled.
  bool processingResponse = false;
};

struct PushResult {
  bool buffered;  // the segment stays buffered: its message is incomplete
  bool done;      // the handler answered kStopTracking
  bool operator==(const PushResult&) const = default;
};

// `stream-length-limit`: segments buffered per direction and message; 0 is
// no limit, a negative value is reached as soon as one packet is buffered.
inline constexpr int64_t kDefaultStreamLengthLimit = 400;

// Adds one segment that carries payload or SYN; IsRequest gives its
// direction. `streamLengthLimit` is the capture's stream-length limit.
PushResult pushPacket(ReassemblyState& conn, const pcap::pkt::TcpPacket& packet, int64_t streamLengthLimit);

// Offers both buffered messages to the handler once more and empties the
// streams: at a message boundary, a new SYN, an out-of-order start, a
// response that does not follow the request, and when the connection ends.
void pushFIN(ReassemblyState& conn);

// a precedes b in sequence space (RFC 1982 serial arithmetic).
inline bool SeqBefore(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

}  // namespace zq::agents::proto::tcp::stream
