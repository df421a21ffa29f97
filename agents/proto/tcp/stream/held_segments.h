// HeldSegments: the segments of one direction of a connection that arrived
// ahead of a gap in its sequence space, kept until the gap fills.
//
// Contract:
// - Segments are kept as saved copies (they outlive the capture callback)
//   in ascending Seq order (modulo 2^32). A segment that starts where a held
//   one starts and covers no more than it (a retransmission) is not kept
//   twice; other overlaps are kept and trimmed when they are handed on.
// - since() is the capture time of the first segment held since the store
//   was last empty: how long the oldest gap has been open.
// - Nothing is allocated while the store stays empty, so a connection whose
//   segments arrive in order pays nothing for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agents/proto/pcap/pkt/tcp_packet.h"

namespace zq::agents::proto::tcp::stream {

class HeldSegments {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  uint64_t bytes() const { return bytes_; }
  pcap::pkt::PacketTime since() const { return since_; }
  const pcap::pkt::TcpPacket& front() const { return packets_[head_]; }

  void Hold(const pcap::pkt::TcpPacket& p);
  pcap::pkt::TcpPacket PopFront();
  void Clear();

 private:
  std::vector<pcap::pkt::TcpPacket> packets_;  // from head_ on
  size_t head_ = 0;
  size_t count_ = 0;  // packets_.size() - head_, kept for the per-segment check
  uint64_t bytes_ = 0;
  pcap::pkt::PacketTime since_{};
};

// a precedes b in sequence space (RFC 1982 serial arithmetic).
inline bool SeqBefore(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// The sequence number behind a segment: its payload, and one more for a FIN.
inline uint32_t SeqEnd(const pcap::pkt::TcpPacket& p) {
  return p.Seq + uint32_t(p.Payload.size()) + (p.Has(pcap::pkt::kFlagFIN) ? 1u : 0u);
}

}  // namespace zq::agents::proto::tcp::stream
