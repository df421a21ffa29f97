// The replay tool's capture: the agent's own file sniffer and capture loop
// over a capture file, with MySQL decoder states as handlers; sync mode
// unless told otherwise (tests and benchmarks compare the modes).
//
// Contract: Replay returns when the file has been read to its end; by then
// every connection still open has been closed (its buffered messages
// offered once more, then OnClear), so every cycle that can finish has
// sent its event. It does not close the event queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/query/queue.h"
#include "agents/proto/tcp/sniffer/tcp_connection.h"
#include "core/sync/strand.h"

namespace zq::tools::replay {

struct ReplayStats {
  uint64_t packets = 0;  // TCP packets of the bindings read from the file
};

// The capture mode; pool: the workers' pool in modes async and auto (null:
// the process's). In those modes Replay returns once every worker ended.
struct ReplayMode {
  agents::proto::tcp::sniffer::CapSyncMode mode = agents::proto::tcp::sniffer::CapSyncMode::kSync;
  core::sync::StrandPool* pool = nullptr;
};

// binds: "ADDR:PORT" texts ("[v6]:PORT" for IPv6), joined by ",".
absl::Status Replay(const std::string& file, const std::string& binds,
                    const agents::proto::mysql::DecoderSettings& settings,
                    std::shared_ptr<agents::proto::query::QueryEventQueue> events, ReplayStats* stats,
                    const ReplayMode& mode = {});

}  // namespace zq::tools::replay
