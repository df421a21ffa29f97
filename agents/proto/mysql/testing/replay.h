// Test support: replays a capture file through the capture layer's
// reassembly (pushPacket / pushClose, with the given stream-length limit)
// into MySQLConnectionState handlers, one per client connection, and
// records every query event they send, in the form of a Cycle. As in the
// connection table, an RST ends a connection at once and a FIN once
// reassembly reaches it in sequence: flush, then OnClear.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/mysql/session/connection_state.h"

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
  bool truncated = false;
};

// The Cycle form of an event.
Cycle CycleOf(const query::QueryEvent& e);

}  // namespace zq::agents::proto::mysql

namespace zq::agents::proto::mysql::testing {

// The events a state sent, read from its queue as Cycles on every access.
class RecordedCycles {
 public:
  explicit RecordedCycles(std::shared_ptr<query::QueryEventQueue> q) : q_(std::move(q)) {}
  size_t size() { return all().size(); }
  bool empty() { return all().empty(); }
  const Cycle& back() { return all().back(); }
  const Cycle& operator[](size_t i) { return all()[i]; }
  void clear() { all().clear(); }
  std::vector<Cycle>::iterator begin() { return all().begin(); }
  std::vector<Cycle>::iterator end() { return all().end(); }

 private:
  std::vector<Cycle>& all() {
    while (auto e = q_->try_recv()) v_.push_back(CycleOf(**e));
    return v_;
  }
  std::shared_ptr<query::QueryEventQueue> q_;
  std::vector<Cycle> v_;
};

// A query-event queue for a state under test (the state's sink puts its
// events there), with its events as Cycles.
struct RecordingSink {
  std::shared_ptr<query::QueryEventQueue> queue = query::NewQueryEventQueue(1 << 16);
  std::shared_ptr<EventSink> events = std::make_shared<QueueSink>(queue);
  RecordedCycles cycles{queue};
};

struct ReplayResult {
  std::vector<Cycle> cycles;
  int stoppedTracking = 0;  // connections a handler gave up (answer 2)
  int packets = 0;
};

struct ReplayOptions {
  uint16_t serverPort = 3306;
  int64_t streamLimit = 400;  // segments per direction and message; 0 = none
  DecoderSettings settings;
  // Where refused logins go; null: dropped.
  std::shared_ptr<LoginFailureQueue> logins;
};

// Empty result and a test failure message in *error when the file cannot
// be read.
ReplayResult ReplayCapture(const std::string& path, const ReplayOptions& opts, std::string* error);

}  // namespace zq::agents::proto::mysql::testing
