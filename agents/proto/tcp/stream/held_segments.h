// HeldSegments: the segments of one direction of a connection that arrived
// ahead of a gap in its sequence space, kept until the gap fills.
//
// Contract:
// - Segments are kept as saved copies (they outlive the capture callback)
//   in ascending Seq order (modulo 2^32; everything held lies within a
//   window far smaller than 2^31, so the serial order is a total order of
//   what is held). A segment that starts where a held one starts and covers
//   no more than it (a retransmission) is not kept twice; other overlaps
//   are kept and trimmed when they are handed on.
// - Every step is logarithmic in the segments held, whatever order they
//   come in (ascending, descending or scattered).
// - since() is the capture time of the earliest arrival among the segments
//   still held: every one of them lies behind the front gap, so that gap
//   has been open at least this long. A gap that fills does not leave its
//   time to the next one.
// - What a store holds is charged to one process-wide account
//   (HeldCharged): each segment's payload buffer as the payload pool sizes
//   it, plus its share of the store's bookkeeping. The connection table
//   gives up the oldest gaps first when the account passes its budget.
// - Nothing is allocated while the store stays empty; a store that empties
//   or falls to a quarter of its peak gives its memory back (a small one is
//   kept for reuse, so steady reordering allocates nothing once warm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "agents/proto/pcap/pkt/tcp_packet.h"

namespace zq::agents::proto::tcp::stream {

class HeldSegments {
 public:
  HeldSegments();
  ~HeldSegments();
  HeldSegments(const HeldSegments&) = delete;
  HeldSegments& operator=(const HeldSegments&) = delete;

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  uint64_t bytes() const { return bytes_; }
  // What this store is charged: payload buffers and bookkeeping.
  uint64_t charged() const { return charged_; }
  // Only for a store that is not empty.
  pcap::pkt::PacketTime since() const;
  const pcap::pkt::TcpPacket& front() const;
  // The sequence number behind the last segment held. Only when not empty.
  uint32_t end() const;

  void Hold(const pcap::pkt::TcpPacket& p);
  pcap::pkt::TcpPacket PopFront();
  void Clear();

  // What holding a segment of `payload` bytes is charged.
  static uint64_t ChargeOf(size_t payload);

 private:
  struct Store;
  void release(bool keepSmall);
  void compact();

  std::unique_ptr<Store> store_;
  size_t count_ = 0;
  uint64_t bytes_ = 0;
  uint64_t charged_ = 0;
};

// Bytes charged by every held store of the process, now.
uint64_t HeldCharged();

// The budget the connection table keeps held data within by default: with
// it the agent's peak memory stays a few hundred MB whatever a hostile peer
// sends past the capture point, while a dozen connections recovering from
// loss at once may each hold a TCP window's worth.
inline constexpr uint64_t kDefaultHeldBudget = uint64_t(64) << 20;

// a precedes b in sequence space (RFC 1982 serial arithmetic).
inline bool SeqBefore(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

// The sequence number behind a segment: its payload, and one more for a FIN.
inline uint32_t SeqEnd(const pcap::pkt::TcpPacket& p) {
  return p.Seq + uint32_t(p.Payload.size()) + (p.Has(pcap::pkt::kFlagFIN) ? 1u : 0u);
}

}  // namespace zq::agents::proto::tcp::stream
