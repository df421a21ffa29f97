// QueryExchange: the request of a COM_QUERY or COM_STMT_PREPARE, a
// statement text analysed into the cycle in flight (its digest, verb, tags
// and text, and what it changes of the connection: the database a USE
// names, the digest flags an SQL mode sets). The statement is taken as it
// is; digesting it belongs to the query text analysis. The reply of a
// query is the result walk's, that of a prepare the prepare exchange's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agents/proto/mysql/commands.h"
#include "agents/proto/mysql/query_analysis.h"
#include "agents/proto/mysql/session/exchange_step.h"
#include "agents/proto/mysql/session/exchanges/cycle_port.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

class ConnectionIdentity;
class ConnectionProtocol;
struct DecoderContext;
struct QueryCycle;
class Skips;
class TransactionState;
namespace sensitive {
class PreparedNames;
}

class QueryExchange {
 public:
  // The session's parts a statement reads and changes. `action` and `verb`
  // are the statement's, kept by the session beyond the cycle.
  struct Parts {
    ConnectionIdentity& identity;
    ConnectionProtocol& protocol;
    Skips& skips;  // a statement of 16 MiB or more is gathered there
    sensitive::PreparedNames& sqlPrepared;
    const DecoderContext& context;
    TransactionState& state;
    std::string& action;
    std::string& verb;
  };

  QueryExchange(Parts parts, QueryCycle& cycle, CyclePort port) : p_(parts), c_(cycle), port_(port) {}

  // The request of `command` at r: kDone when the statement is analysed
  // (its reply is awaited), kNeedMore while its packet is not whole, kTaken
  // for a statement of 16 MiB or more (taken as it arrives, a split
  // statement of the skips while its kept bytes are gathered, never
  // buffered), kDrop for one not followed (the cycle is reset).
  ExchangeStep Request(MySQLProtocolCommand command, tcp::stream::TcpReader& r);
  // A statement of 16 MiB or more goes on in later capture bytes at r:
  // they are stepped over (the first of them kept) and the statement is
  // analysed once its kept bytes are in; one that cannot be resets the
  // cycle. True when the statement's bytes are all stepped over.
  // REQUIRES: the skips hold a split statement.
  bool Resume(tcp::stream::TcpReader& r);

 private:
  // After the request skip has stepped on (`stepped`: the statement is
  // over): analyses a statement of 16 MiB or more once its kept bytes are
  // in. false drops the request.
  bool finishSplitStatement(bool stepped);
  ExchangeStep handleQuery(tcp::stream::TcpReader& r);
  bool startSplitStatement(tcp::stream::TcpReader& r, uint32_t len);
  // Analyses a whole payload (command byte first) into the cycle; false
  // drops the request. The payload is spent (digested in place).
  bool applyStatement(std::span<char> payload);

  Parts p_;
  QueryCycle& c_;
  CyclePort port_;
  // Scratch kept so that its capacity serves the next statement.
  std::vector<uint8_t> payload_;
  QueryAnalysis analysis_;
};

}  // namespace zq::agents::proto::mysql
