// ClosedConnections: the connections of a sniffer that ended by FIN or RST,
// remembered for a while, as TCP's TIME-WAIT remembers them, so that copies
// of their segments reaching the capture after the close (a retransmission
// whose first copy was acknowledged too late, a duplicate the network
// delayed) are not taken for a new connection and decoded a second time.
//
// - Remembered per client endpoint: in each direction the sequence number
//   behind the last byte (and FIN) seen, and the initial sequence number
//   when its SYN was seen.
// - A later segment of the endpoint that would open a connection is a late
//   copy when it ends at or below its direction's last sequence number (a
//   SYN: when it repeats the initial sequence number). Anything else (a SYN
//   with a new initial sequence number, bytes beyond the end) is a new
//   connection: the memory of the old one goes and the segment starts it
//   at once.
// - Bounded in time (kLifetime of capture time after the close) and in
//   count (the oldest close goes first).
// - Used by the capture task only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "agents/proto/tcp/sniffer/connection_key.h"
#include "agents/proto/tcp/stream/reassembly.h"

namespace zq::agents::proto::tcp::sniffer {

class ClosedConnections {
 public:
  // Linux keeps a closed connection in TIME-WAIT this long; a segment
  // later than that is no copy the sender still retransmits.
  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr size_t kCapacity = 32768;

  // The ends of one direction.
  struct DirectionEnd {
    bool known = false;  // bytes of the direction were seen
    uint32_t end = 0;    // the sequence number behind them
    bool synSeen = false;
    uint32_t isn = 0;
  };
  struct Ends {
    DirectionEnd request, response;
  };

  explicit ClosedConnections(size_t capacity = kCapacity, std::chrono::nanoseconds lifetime = kLifetime)
      : capacity_(capacity), lifetime_(lifetime) {}

  // What ordering knew of a connection as it ended.
  static Ends EndsOf(const stream::ReassemblyState& conn);

  void Remember(tcpConnectionKey key, const Ends& ends, pcap::pkt::PacketTime at);
  // For a segment of an untracked endpoint that would open a connection
  // (a SYN, or a request with payload): true when it is a late copy of a
  // remembered connection's (counted). Otherwise the endpoint's memory, if
  // any, is dropped.
  bool IsLateCopy(tcpConnectionKey key, const pcap::pkt::TcpPacket& p);

  size_t size() const { return byKey_.size(); }

 private:
  struct Entry {
    Ends ends;
    pcap::pkt::PacketTime at;
    uint64_t serial;
  };
  // Forgets closes older than the lifetime, or beyond the capacity.
  void expire(pcap::pkt::PacketTime now);

  size_t capacity_;
  std::chrono::nanoseconds lifetime_;
  std::unordered_map<tcpConnectionKey, Entry> byKey_;
  // Closes in the order they happened; an entry whose serial no longer
  // matches the key's is stale (the key was forgotten or closed again).
  std::deque<std::pair<tcpConnectionKey, uint64_t>> order_;
  uint64_t serial_ = 0;
};

// Late copies dropped since the process started, over all sniffers.
uint64_t LateCopiesDropped();

}  // namespace zq::agents::proto::tcp::sniffer
