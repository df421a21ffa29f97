// A finished request/response cycle, as the connection state machine hands
// it on, and the seam that receives it.
//
// The sink sees each cycle once, on the connection's task, after the state
// machine decided the cycle is over. Building query events from cycles
// (digests, tags, the event queue) happens behind this seam, so the state
// machine never depends on what consumes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agents/proto/mysql/commands.h"
#include "agents/proto/pcap/pkt/tcp_packet.h"

namespace zq::agents::proto::mysql {

struct Cycle {
  MySQLProtocolCommand command = MySQLProtocolCommand::kNone;
  uint64_t queryID = 0;
  uint32_t connectionId = 0;
  std::string action;  // "query", "prepare", "execute" or "close"
  std::string verb;
  std::string text;
  std::string digest;
  std::string user;
  std::string database;
  std::string origin;
  pcap::pkt::PacketTime timestamp{};  // capture time of the request
  std::chrono::nanoseconds duration{0};  // 0 when no response time was seen
  uint64_t affectedRows = 0;
  uint32_t warnings = 0;
  uint16_t error = 0;
  uint16_t flags = 0;  // server status bits masked with 0x0830
};

class CycleSink {
 public:
  virtual ~CycleSink() = default;
  virtual void Emit(Cycle cycle) = 0;
};

}  // namespace zq::agents::proto::mysql
