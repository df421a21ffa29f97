// Test support: capture streams made of given segments.
#pragma once

#include <memory>
#include <vector>

#include "agents/proto/tcp/stream/tcp_stream.h"

namespace zq::agents::proto::mysql::testing {

using Segment = std::vector<uint8_t>;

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

// A MySQL packet: 3-byte length, sequence id, payload.
inline Segment Packet(const Segment& payload, uint8_t seq = 0) {
  Segment p = {uint8_t(payload.size()), uint8_t(payload.size() >> 8), uint8_t(payload.size() >> 16), seq};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Segment Join(std::initializer_list<Segment> parts) {
  Segment out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zq::agents::proto::mysql::testing
