// Test support: capture streams made of given segments.
#pragma once

#include <memory>
#include <vector>

#include "agents/proto/mysql/testing/packets.h"
#include "agents/proto/tcp/stream/tcp_stream.h"

namespace zq::agents::proto::mysql::testing {

// A segment's bytes.
using Segment = Buf;

// Appends one segment that continues the stream (same AckSeq, contiguous
// Seq), owning a copy of the bytes.
inline void AddSegment(tcp::stream::tcpStream& s, const Segment& bytes, bool request = false,
                       pcap::pkt::PacketTime ts = {}) {
  pcap::pkt::TcpPacket p;
  p.Seq = s.packets.empty() ? 1000 : s.packets.back().Seq + uint32_t(s.packets.back().Payload.size());
  p.AckSeq = 7;
  p.IsRequest = request;
  p.Timestamp = ts;
  auto owner = std::make_shared<Segment>(bytes);
  p.AdoptPayload(owner, std::span<const uint8_t>(owner->data(), owner->size()));
  s.packets.push_back(std::move(p));
}

inline tcp::stream::tcpStream MakeStream(const std::vector<Segment>& segments, bool request = false) {
  tcp::stream::tcpStream s;
  for (const auto& b : segments) AddSegment(s, b, request);
  return s;
}

}  // namespace zq::agents::proto::mysql::testing
