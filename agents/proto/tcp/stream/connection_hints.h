// The capture side's entry points for what the MySQL decoder learns outside
// the captured packets:
// - MetricAgentConninfoHint(kind, host, value): a connection hint of the
//   sibling metrics agent for the client endpoint `host` ("address:port",
//   an IPv6 address in brackets). It is stored as the pending hint of the
//   tracked connection and reaches its handler through OnConninfo (at once
//   for a hint with a running query in sync mode, else with the
//   connection's next message); for an unknown endpoint a connection may
//   be made from the hint alone.
// - NukeConnection(endpoint): asks the sniffer that tracks the endpoint to
//   dispose of that connection at its next segment. Returns the connection
//   key, 0 when the text does not resolve. Never waits for the capture
//   lock: the disposal is scheduled on a task of its own.
// The decoder is handed them as values, so it does not depend on how the
// capture side registers its sniffers; an empty function does nothing.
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
