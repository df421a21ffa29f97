// ExecuteExchange: the requests that run a prepared statement:
// COM_STMT_SEND_LONG_DATA, which sends a parameter's value ahead in
// pieces (kept by LongData), and COM_STMT_EXECUTE, whose text is rebuilt
// from the registered statement, its parameter block and the long data
// sent for it. The execute's reply is the result walk's.
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/mysql/codec/statement/execute_params.h"
#include "agents/proto/mysql/session/exchange_step.h"
#include "agents/proto/mysql/session/exchanges/cycle_port.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

class ConnectionIdentity;
class ConnectionProtocol;
struct DecoderContext;
class LongData;
class PreparedStmts;
struct QueryCycle;
class Skips;
struct StmtInfo;
class TransactionState;

class ExecuteExchange {
 public:
  // The session's parts an execute reads and changes. `action` and `verb`
  // are the statement's, kept by the session beyond the cycle.
  struct Parts {
    const ConnectionIdentity& identity;
    ConnectionProtocol& protocol;
    PreparedStmts& registry;
    LongData& longData;
    Skips& skips;  // a block or a piece going on in later segments is stepped over there
    const DecoderContext& context;
    TransactionState& state;
    std::string& action;
    std::string& verb;
  };

  ExecuteExchange(Parts parts, QueryCycle& cycle, CyclePort port) : p_(parts), c_(cycle), port_(port) {}

  // COM_STMT_SEND_LONG_DATA: kTaken when its piece is kept or stepped over
  // (no reply comes: its event goes at once), kNeedMore while its header is
  // not whole; anything else is not followed.
  ExchangeStep SendLongData(tcp::stream::TcpReader& r);
  // COM_STMT_EXECUTE: kDone when the request is complete, kDrop for a
  // malformed header, kNeedMore while a block worth rebuilding is not whole.
  ExchangeStep handleExecute(tcp::stream::TcpReader& r);

 private:
  // The execute's statement and text, of a statement in the registry
  // (`block` at its parameter block; `rebuild`: the block is there and its
  // text is to be rebuilt) or of one never seen prepared.
  void executeKnown(StmtInfo& entry, const tcp::stream::TcpReader& block, uint32_t blockLen, bool rebuild,
                    statement::LongDataValues sentData);
  void executeUnknown(uint32_t id, uint32_t wireId);

  Parts p_;
  QueryCycle& c_;
  CyclePort port_;
};

}  // namespace zq::agents::proto::mysql
