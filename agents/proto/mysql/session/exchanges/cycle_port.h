// CyclePort: what an exchange may do to the session's cycle in flight and
// to its sink, and nothing more. An exchange decodes its own messages; the
// cycle (its transaction state, time stamps, event and resets) stays the
// session's, reached only through these steps. The port is a plain handle
// (no virtual call); the session implements it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/proto/mysql/session/exchange_step.h"
#include "agents/proto/mysql/sink/login_events.h"
#include "agents/proto/pcap/pkt/tcp_packet.h"

namespace zq::agents::proto::mysql {

class MySQLConnectionState;

class CyclePort {
 public:
  explicit CyclePort(MySQLConnectionState& session) : session_(&session) {}

  // The request is decoded: its reply is awaited.
  void RequestComplete();
  // The reply is over: the cycle may end.
  void ResponseComplete();
  // The request is not followed: done, its reply stepped over.
  ExchangeStep Unfollowed();
  // The cycle's event names the protocol command rather than a statement.
  void ProtocolEvent();
  // No reply comes: the cycle's event goes at once, lasting a microsecond.
  void EventAtOnce();
  // No reply comes: the cycle lasts a microsecond from its request.
  void ReplyAtOnce();
  // When the request in flight began.
  pcap::pkt::PacketTime requestTime() const;
  // The line of a debugged statement's request.
  void DebugRequest();
  // The statement is one whose prepare the capture missed.
  void UnknownStatement();
  // The verb of the statement in flight (it outlives the cycle).
  const std::string& verb() const;
  // The action the cycle's event reports ("query", "close", ...).
  void SetAction(std::string_view action);
  // An event of its own outside the cycle, for statement `queryID` (with
  // `digest`, when one is given).
  void SendDirect(pcap::pkt::PacketTime ts, uint64_t queryID, std::string_view action, std::string_view verb,
                  std::string_view digest = {});
  // A refused login, to the sink.
  void SendLoginFailure(LoginEvent e);
  // The inflated frames of the reply in flight are spent.
  void DropCompressedReply();
  // Forgets the connection (its identity, protocol and statements too).
  void ClearConnection();
  // Ends the cycle, emitting it when it qualifies.
  void Reset();
  // Forgets the request in flight without emitting it.
  void SoftReset();

 private:
  MySQLConnectionState* session_;
};

}  // namespace zq::agents::proto::mysql
