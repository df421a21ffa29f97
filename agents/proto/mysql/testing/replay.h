// Test support: replays a capture file through per-connection reassembly
// into MySQLConnectionState handlers and records every cycle they finish.
//
// Reassembly here follows the capture layer's handler contract: the first
// segment of a message is offered at once, later segments are buffered and
// the whole message is offered again when the next message begins or the
// connection ends; an optional per-direction segment limit nukes a stream
// as the capture layer does. It exists so decoder tests can run on real
// traffic without the sniffer.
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
  int streamLimit = 400;  // segments per direction; 0 = none
};

// Empty result and a test failure message in *error when the file cannot
// be read.
ReplayResult ReplayCapture(const std::string& path, const ReplayOptions& opts, std::string* error);

}  // namespace zq::agents::proto::mysql::testing
