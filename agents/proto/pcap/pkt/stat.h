// Stat: capture statistics of one capture source. The libpcap binding fills
// the counters, the sniffer adds ConnTracked, the statistics task reads it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace zq::agents::proto::pcap::pkt {

struct Stat {
  // Frames rejected by the decoder, by result name; only counts above 0.
  std::unordered_map<std::string, uint32_t> DecodeErr;
  uint32_t Captured = 0;
  uint32_t Received = 0;
  uint32_t Dropped = 0;
  uint32_t IfDropped = 0;
  uint32_t ConnTracked = 0;

  // "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d",
  // DecodeErr being the sum of its counts.
  std::string String() const;
};

}  // namespace zq::agents::proto::pcap::pkt
