// Test support: replays a capture file through per-connection reassembly
// into MySQLConnectionState handlers and records every query event they
// send, in the form of a Cycle.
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

namespace zq::agents::proto::mysql {

// One decoded cycle as the tests look at it: the query event's fields and
// the command the event stands for (derived from its action, verb and
// digest).
struct Cycle {
  MySQLProtocolCommand command = MySQLProtocolCommand::kNone;
  uint64_t queryID = 0;
  uint32_t connectionId = 0;
  std::string action;
  std::string verb;
  std::string text;
  std::string digest;
  std::string user;
  std::string database;
  std::string origin;
  PacketTime timestamp{};
  std::chrono::nanoseconds duration{0};
  uint64_t affectedRows = 0;
  uint32_t warnings = 0;
  uint16_t error = 0;
  uint16_t flags = 0;
  std::vector<query::Tag> tags;
  std::string textEmptyReason;
};

// The Cycle form of an event.
Cycle CycleOf(const query::QueryEvent& e);

}  // namespace zq::agents::proto::mysql

namespace zq::agents::proto::mysql::testing {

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
