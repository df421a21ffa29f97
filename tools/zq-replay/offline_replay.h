// A minimal capture-file driver for the replay tool: reads a pcap or
// pcapng file, decodes every frame, sorts segments into client connections
// by the server's bindings and runs reassembly with one handler per
// connection, on the calling thread.
//
// Contract: Replay returns when the file ends (or cannot be read further).
// Connections are closed on FIN or RST and, still open, at the end of the
// file: their buffered messages are offered once more and OnClear runs, so
// every cycle the decoder can finish is finished. Unlike the agent's
// sniffer it has no connection bound, no workers and no connection events;
// it exists so the decoder can be replayed without the capture frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agents/proto/tcp/sniffer/tcp_connection_handler.h"

namespace zq::tools::replay {

// A server endpoint: address bytes (4 for IPv4, 16 for IPv6) and port.
struct Binding {
  std::vector<uint8_t> addr;
  uint16_t port = 0;
};

// "1.2.3.4:3306", "[::1]:3306"; several separated by commas.
absl::Status ParseBindings(std::string_view text, std::vector<Binding>* out);

struct ReplayStats {
  uint64_t frames = 0;       // frames read from the file
  uint64_t segments = 0;     // frames decoded as TCP
  uint64_t connections = 0;  // client connections tracked
};

absl::Status Replay(const std::string& path, const std::vector<Binding>& bindings,
                    const agents::proto::tcp::sniffer::TcpConnectionHandlerFactory& factory, ReplayStats* stats);

}  // namespace zq::tools::replay
