// AdminExchange: the administrative commands (COM_PING, COM_STATISTICS,
// COM_STMT_RESET, COM_RESET_CONNECTION, ...). Their requests are judged by
// the size of their packet, their replies are not walked: the cycle's
// event names the command.
#pragma once

#include "agents/proto/mysql/commands.h"
#include "agents/proto/mysql/session/exchange_step.h"
#include "agents/proto/mysql/session/exchanges/cycle_port.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

class ConnectionIdentity;
class ConnectionProtocol;
struct DecoderContext;
class LongData;
class PreparedStmts;
class Skips;
namespace sensitive {
class PreparedNames;
}

class AdminExchange {
 public:
  // What a reset of the session's state forgets: the pending identity, the
  // prepared statements (of the protocol and of SQL), their long data and
  // authentication replies; `context` gives the digest flags it starts over
  // with.
  struct SessionState {
    ConnectionIdentity& identity;
    ConnectionProtocol& protocol;
    PreparedStmts& registry;
    sensitive::PreparedNames& sqlPrepared;
    LongData& longData;
    Skips& skips;
    const DecoderContext& context;
  };

  AdminExchange(SessionState session, CyclePort cycle) : s_(session), cycle_(cycle) {}

  // The request of command `c` at r, consumed: kDone when its packet fits
  // the command (its reply is awaited), else not followed. COM_STMT_RESET
  // also discards the statement's long data.
  ExchangeStep Request(MySQLProtocolCommand c, tcp::stream::TcpReader& r);
  // The reply of a command whose reply is not walked (`capture`: r is the
  // capture reader; in inflated frames the packet is stepped over, as
  // frames held may go on with the next reply).
  ExchangeStep Reply(tcp::stream::TcpReader& r, bool capture);
  // COM_RESET_CONNECTION's reply: the session starts over; the
  // capabilities fixed at login stay.
  ExchangeStep ResetReply(tcp::stream::TcpReader& r, bool capture);

 private:
  SessionState s_;
  CyclePort cycle_;
};

}  // namespace zq::agents::proto::mysql
