// Test support: replays a capture file through the capture layer's
// reassembly (pushPacket / pushFIN, with the given stream-length limit) into
// MySQLConnectionState handlers, one per client connection, and records
// every cycle they finish. FIN or RST ends a connection as the connection
// table does: flush, then OnClear.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/mysql/connection_state.h"

namespace zq::agents::proto::mysql::testing {

struct RecordingSink : CycleSink {
  std::vector<Cycle> cycles;
  void Emit(Cycle c) override { cycles.push_back(std::move(c)); }
};

struct ReplayResult {
  std::vector<Cycle> cycles;
  int stoppedTracking = 0;  // connections a handler gave up (answer 2)
  int packets = 0;
};

struct ReplayOptions {
  uint16_t serverPort = 3306;
  int64_t streamLimit = 400;  // segments per direction and message; 0 = none
};

// Empty result and a test failure message in *error when the file cannot
// be read.
ReplayResult ReplayCapture(const std::string& path, const ReplayOptions& opts, std::string* error);

}  // namespace zq::agents::proto::mysql::testing
