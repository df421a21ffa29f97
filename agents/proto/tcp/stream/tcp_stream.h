// tcpStream: the buffered segments of the current message of one direction
// of a connection.
//
// Invariants kept by reassembly: every packet has AckSeq == lastAck; Seq
// values are distinct and ascending (modulo 2^32); every packet owns its
// payload (a saved copy), except the newest one during the handler call
// that follows its insertion. A stream nuked by the length limit keeps its
// packets with empty payloads until the next message boundary.
#pragma once

#include <cstdint>
#include <vector>

#include "agents/proto/pcap/pkt/tcp_packet.h"

namespace zq::agents::proto::tcp::stream {

struct tcpStream {
  std::vector<pcap::pkt::TcpPacket> packets;
  uint32_t lastAck = 0;  // AckSeq shared by the current message's segments
  uint32_t lastSeq = 0;  // highest Seq seen in the current message
  // Set only while reassembly offers a message that holds as many segments
  // as the stream-length limit allows: no further segment of it will be
  // kept, so a handler that cannot finish it from these bytes should take
  // what it needs and step over the rest as it arrives (answering
  // kConsumed), or the message is given up.
  bool full = false;

  // Drops the buffered packets; lastAck and lastSeq stay (lastSeq is how a
  // retransmission of a consumed message is recognised).
  void Empty() { packets.clear(); }
};

}  // namespace zq::agents::proto::tcp::stream
