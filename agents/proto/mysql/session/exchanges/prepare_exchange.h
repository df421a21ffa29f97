// PrepareExchange: the reply to COM_STMT_PREPARE, which registers the
// statement under the id the server gave it. (The request is a statement
// text, analysed like a query's.)
#pragma once

#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/session/exchange_step.h"
#include "agents/proto/mysql/session/exchanges/cycle_port.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

class ConnectionIdentity;
class ConnectionProtocol;
struct DecoderContext;
class PreparedStmts;
struct QueryCycle;
class Skips;

class PrepareExchange {
 public:
  struct Parts {
    const ConnectionIdentity& identity;
    const ConnectionProtocol& protocol;
    PreparedStmts& registry;
    Skips& skips;  // definitions beyond these bytes are stepped over
    const DecoderContext& context;
  };

  // `cycle` is the session's cycle in flight: the reply's outcome goes there.
  PrepareExchange(Parts parts, QueryCycle& cycle, CyclePort port) : p_(parts), cycle_(cycle), port_(port) {}

  // The reply at r (`capture`: the capture reader, not inflated frames):
  // kDone once it is decoded or found broken, kNeedMore while it is not
  // whole.
  ExchangeStep Reply(tcp::stream::TcpReader& r, bool capture);

 private:
  // The OK (with its definitions) or ERR of the reply; kNeedMore while it
  // is incomplete.
  Errc decodeReply(tcp::stream::TcpReader& r);

  Parts p_;
  QueryCycle& cycle_;
  CyclePort port_;
};

}  // namespace zq::agents::proto::mysql
