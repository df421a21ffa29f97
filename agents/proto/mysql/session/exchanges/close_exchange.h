// CloseExchange: the requests that end something and get no reply:
// COM_STMT_CLOSE (a prepared statement is forgotten) and COM_QUIT (the
// connection ends). Each is decoded whole from its one packet.
#pragma once

#include "agents/proto/mysql/session/exchanges/cycle_port.h"
#include "agents/proto/mysql/session/exchange_step.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

class ConnectionIdentity;
class ConnectionProtocol;
class LongData;
class PreparedStmts;
class Skips;

class CloseExchange {
 public:
  CloseExchange(const ConnectionIdentity& identity, ConnectionProtocol& protocol, PreparedStmts& registry,
                LongData& longData, Skips& skips, CyclePort cycle)
      : identity_(identity), protocol_(protocol), registry_(registry), longData_(longData), skips_(skips),
        cycle_(cycle) {}

  // COM_STMT_CLOSE: the statement and its long data are forgotten, a known
  // one with an event of its own. kTaken (no reply comes; the bytes behind
  // are the next request), kDrop when malformed.
  ExchangeStep Close(pcap::pkt::PacketTime ts, tcp::stream::TcpReader& r);
  // COM_QUIT: its event goes at once. A packet of another size is not
  // followed.
  ExchangeStep Quit(const tcp::stream::TcpReader& r);

 private:
  const ConnectionIdentity& identity_;
  ConnectionProtocol& protocol_;
  PreparedStmts& registry_;
  LongData& longData_;
  Skips& skips_;
  CyclePort cycle_;
};

}  // namespace zq::agents::proto::mysql
