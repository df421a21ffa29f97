// The replay tool's capture: the agent's own file sniffer and capture loop
// (sync mode) over a capture file, with MySQL decoder states as handlers.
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

namespace zq::tools::replay {

struct ReplayStats {
  uint64_t packets = 0;  // TCP packets of the bindings read from the file
};

// binds: "ADDR:PORT" texts ("[v6]:PORT" for IPv6), joined by ",".
absl::Status Replay(const std::string& file, const std::string& binds,
                    const agents::proto::mysql::DecoderSettings& settings,
                    std::shared_ptr<agents::proto::query::QueryEventQueue> events, ReplayStats* stats);

}  // namespace zq::tools::replay
