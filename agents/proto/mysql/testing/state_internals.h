// Tests reach into a connection state to set up the situation under test
// (a connection past its handshake, a cycle in flight) and to check what a
// step left behind. The state keeps its data private; this is the one door
// to it, and only tests and benchmarks use it.
#pragma once

#include <string>

#include "agents/proto/mysql/session/connection_state.h"

namespace zq::agents::proto::mysql::testing {

struct StateInternals {
  explicit StateInternals(MySQLConnectionState& s)
      : connectionId(s.identity_.connectionId_),
        user(s.identity_.user_),
        database(s.identity_.database_),
        origin(s.identity_.origin_),
        deprecateResultEOF(s.protocol_.deprecateEof_),
        handshakeState(s.protocol_.handshake_),
        protocol(s.protocol_.protocol_),
        state(s.state),
        command(s.command),
        queryID(s.queryID),
        requestTimestamp(s.requestTimestamp),
        minRuntimeSecs(s.minRuntimeSecs),
        decodeOffset(s.decodeOffset),
        preparingText(s.preparingText),
        preparedStmts(s.preparedStmts) {}

  uint32_t& connectionId;
  std::string& user;
  std::string& database;
  std::string& origin;
  bool& deprecateResultEOF;
  MySQLHandshakeState& handshakeState;
  MySQLProtocol& protocol;
  TransactionState& state;
  MySQLProtocolCommand& command;
  uint64_t& queryID;
  PacketTime& requestTimestamp;
  WatermarkSecs& minRuntimeSecs;
  tcp::stream::Offset& decodeOffset;
  std::string& preparingText;
  PreparedStmts& preparedStmts;
};

// The internals of `s`, for reading or setting up.
inline StateInternals Inside(MySQLConnectionState& s) { return StateInternals(s); }

}  // namespace zq::agents::proto::mysql::testing
