/*
 * Decodes the administrative requests and their replies, each reported as a cycle whose event
 * names the protocol command. Request checks the packet against the command and awaits the reply.
 * Reply ends the cycle without reading the reply. ResetReply first clears the session's pending
 * identity, prepared statements, long data and awaited authentication replies, then starts the
 * digest flags over.
 */
#include "agents/proto/mysql/session/exchanges/admin_exchange.h"

#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/sensitive/prepared_names.h"
#include "agents/proto/mysql/session/admin_commands.h"
#include "agents/proto/mysql/session/connection_identity.h"
#include "agents/proto/mysql/session/connection_protocol.h"
#include "agents/proto/mysql/session/long_data.h"
#include "agents/proto/mysql/session/prepared_stmts.h"
#include "agents/proto/mysql/session/skips.h"

namespace zq::agents::proto::mysql {

ExchangeStep AdminExchange::Request(MySQLProtocolCommand c, tcp::stream::TcpReader& r) {
  if (!isAdminCommand(c, r)) return cycle_.Unfollowed();
  if (c == MySQLProtocolCommand::kStmtReset) {
    // Header, command byte and 4-byte little-endian statement id; Peek leaves the bytes for the
    // skip.
    uint8_t p[kPacketHeaderLen + 5];
    // The wire id is resolved through the registry first, as in a close.
    if (r.Peek(p).ok()) s_.longData.Drop(s_.registry.Resolve(LoadLe32(p + kPacketHeaderLen + 1)), s_.skips);
  }
  cycle_.ProtocolEvent();
  cycle_.RequestComplete();
  return ExchangeStep::kDone;
}

ExchangeStep AdminExchange::Reply(tcp::stream::TcpReader& r, bool capture) {
  // Only off the capture reader is the packet stepped over here.
  if (!capture) SkipPacket(r);
  cycle_.ResponseComplete();
  return ExchangeStep::kDone;
}

ExchangeStep AdminExchange::ResetReply(tcp::stream::TcpReader& r, bool capture) {
  s_.identity.ForgetPending();
  s_.registry.Clear();
  s_.sqlPrepared.Clear();
  s_.longData.Drop(s_.skips);
  s_.skips.ForgetAuthReplies();
  s_.protocol.DigestFlagsChanged(ConnectionStartFlags(*s_.context.settings, *s_.context.runtime));
  if (!capture) SkipPacket(r);
  cycle_.ResponseComplete();
  return ExchangeStep::kDone;
}

}  // namespace zq::agents::proto::mysql
