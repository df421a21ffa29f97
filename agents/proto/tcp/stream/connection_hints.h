// What the MySQL decoder tells the capture side about connections, learnt
// outside the captured packets:
// - MetricAgentConninfoHint(kind, host, value): a connection hint of the
//   sibling metrics agent for the client endpoint `host` ("address:port",
//   an IPv6 address in brackets).
// - NukeConnection(endpoint): dispose of the connection of that endpoint;
//   returns its connection key, 0 when the text does not resolve.
// The decoder is handed them as values, so it does not depend on how the
// capture side registers its sniffers (the sniffer's connection_hints.h
// makes them); an empty function does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zq::agents::proto::tcp::stream {

struct ConnectionHints {
  std::function<void(uint8_t kind, const std::string& host, const std::string& value)> MetricAgentConninfoHint;
  std::function<uint64_t(const std::string& endpoint)> NukeConnection;
};

}  // namespace zq::agents::proto::tcp::stream
