// ResultWalk: the reply of a COM_QUERY or COM_STMT_EXECUTE, walked one
// result after another (OK, ERR, or a result set of column count, column
// definitions, optional EOF, rows and a closing EOF or OK), each decode
// state one step, until the last result ends the cycle. The walk keeps its
// position in the cycle's decodeOffset and releases the packets it has
// consumed, so a response that arrives in many segments is walked once,
// not again from its start each time.
#pragma once

#include <string>

#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/session/exchange_step.h"
#include "agents/proto/pcap/pkt/tcp_packet.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {

class ConnectionIdentity;
class ConnectionProtocol;
struct QueryCycle;
class Skips;
class TransactionState;

class ResultWalk {
 public:
  using PacketTime = pcap::pkt::PacketTime;

  // The session's parts the walk reads and moves: a confirmed USE changes
  // the identity's database; rows going on in later segments are stepped
  // over by the skips; the replies' counts and the walk's position go to
  // the cycle, whose state ends with the last result; progress reports
  // move the response time to the real reply.
  struct Parts {
    ConnectionIdentity& identity;
    const ConnectionProtocol& protocol;
    Skips& skips;
    TransactionState& state;
    const std::string& verb;  // of the statement in flight
    PacketTime& responseTime;
  };

  ResultWalk(Parts parts, QueryCycle& cycle) : p_(parts), c_(cycle) {}

  // A new reply begins.
  void BeginReply() { awaitingReply_ = false; }
  // Walks the reply at r from where the walk stands: kDone when the
  // cycle's reply is over, kTaken when these bytes are spent and the walk
  // goes on in later ones, kNeedMore when they stay buffered for it.
  ExchangeStep Reply(PacketTime ts, tcp::stream::TcpReader& r);

 private:
  // One step per decode state; each answers whether the walk may take
  // another step now (false: it waits for more bytes, or the cycle is
  // complete).
  void handleQueryResponse(PacketTime ts, tcp::stream::TcpReader& r);
  bool walkResultStart(PacketTime ts, tcp::stream::TcpReader& r);
  bool walkColumns(tcp::stream::TcpReader& r);
  bool walkRows(tcp::stream::TcpReader& r);
  bool walkResultEnd(tcp::stream::TcpReader& r);  // the packet behind a result set's last row
  // Keeps the walk's position and releases the packets it has consumed.
  void saveWalk(tcp::stream::TcpReader& r);
  // The OK or ERR at r, taken into the cycle; kNeedMore (r untouched)
  // while it is not whole.
  Errc handleOkResponse(tcp::stream::TcpReader& r, bool* moreResults);
  Errc handleErrResponse(tcp::stream::TcpReader& r);

  Parts p_;
  QueryCycle& c_;
  bool awaitingReply_ = false;  // only progress reports seen so far
  // The walk consumed every byte it was given, or steps over the row in
  // progress (skips): the response's next bytes are offered as they
  // arrive instead of being buffered.
  bool walkReleased_ = false;
  std::string errScratch_;
};

}  // namespace zq::agents::proto::mysql
