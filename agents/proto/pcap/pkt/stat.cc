/*
 * Renders the counters as labelled lines, with the per-result DecodeErr counts summed into one
 * total; ConnTracked is not printed.
 */
#include "agents/proto/pcap/pkt/stat.h"

namespace zq::agents::proto::pcap::pkt {

std::string Stat::String() const {
  uint64_t errors = 0;
  for (const auto& [name, count] : DecodeErr) errors += count;
  return "Captured: " + std::to_string(Captured) + "\nDecodeErr: " + std::to_string(errors) +
         "\nReceived: " + std::to_string(Received) + "\nDropped: " + std::to_string(Dropped) +
         "\nIfDropped: " + std::to_string(IfDropped);
}

}  // namespace zq::agents::proto::pcap::pkt
