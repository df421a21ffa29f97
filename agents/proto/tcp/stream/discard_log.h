// The log lines and counters of reassembly, behind functions of their own
// so that reassembly itself does not depend on the logger.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agents/proto/pcap/pkt/tcp_packet.h"

namespace zq::agents::proto::tcp::stream {

// INFO line for a response that does not acknowledge the request bytes
// seen while a message was buffered.
void LogDiscardedResponse(uint32_t nextSequenceNumber, uint32_t ackSeq, size_t position,
                          size_t packets, size_t otherPackets);

// Why a direction stopped waiting for the bytes of a gap.
enum class GapReason : uint8_t {
  kAcknowledged,   // the peer acknowledged bytes past it: the capture missed them
  kTimeLimit,      // held for longer than the hold time
  kHeldLimit,      // too many segments or bytes held behind it
  kHeldBudget,     // the process's held data passed its budget: the oldest gap of all
  kSequenceJump,   // a segment far outside the stream's window: a new stream
  kConnectionEnd,  // the connection ended (or started over) with the gap open
};

// One gap given up on, counted; the first of the process (of each kind:
// gone on after, or dropped) is logged. `missing` bytes before
// `held` (the first segment behind the gap, for its endpoints and
// direction), with `segments` segments of `bytes` bytes held behind it.
// At the connection's end the held segments are dropped (the peer never
// had them in order); otherwise they are handed on after the gap.
void CountGap(const pcap::pkt::TcpPacket& held, uint32_t missing, size_t segments, uint64_t bytes, GapReason why);

struct GapCounts {
  uint64_t skipped = 0;          // gaps the stream went on after
  uint64_t dropped = 0;          // gaps whose held segments were dropped
  uint64_t droppedSegments = 0;  // segments dropped with them
  uint64_t overBudget = 0;       // of the skipped: given up for the process's budget
};
// Since the process started, over all connections.
GapCounts ReassemblyGaps();

}  // namespace zq::agents::proto::tcp::stream
