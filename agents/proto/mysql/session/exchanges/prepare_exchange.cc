#include "agents/proto/mysql/session/exchanges/prepare_exchange.h"

#include "agents/proto/mysql/codec/server_packets.h"
#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/session/connection_identity.h"
#include "agents/proto/mysql/session/connection_protocol.h"
#include "agents/proto/mysql/session/prepared_stmts.h"
#include "agents/proto/mysql/session/query_cycle.h"
#include "agents/proto/mysql/session/skips.h"
#include "log/log.h"

namespace zq::agents::proto::mysql {

ExchangeStep PrepareExchange::Reply(tcp::stream::TcpReader& r, bool capture) {
  // A reply behind another one in the same bytes (pipelined requests)
  // starts where that one ended, also when offered again.
  const tcp::stream::Offset& at = cycle_.decodeOffset;
  const auto& pk = r.Stream()->packets;
  if (capture && !at.AtStart() && at.packetIx < pk.size() && at.packetOffset <= pk[at.packetIx].Payload.size()) {
    r.SetOffset(at);
  }
  const Errc e = decodeReply(r);
  if (e == Errc::kNeedMore) return ExchangeStep::kNeedMore;
  if (e != Errc::kOk) Debugln("COM_STMT_PREPARE rsp", ErrorText(e));
  port_.ResponseComplete();
  return ExchangeStep::kDone;
}

Errc PrepareExchange::decodeReply(tcp::stream::TcpReader& r) {
  MySQLPacketType type;
  if (Errc e = PeekPktType(r, &type); e != Errc::kOk) return e;
  if (type == MySQLPacketType::kErr) {
    if (!HasPacket(r)) return Errc::kNeedMore;
    errPacket err;
    std::string storage;
    if (ExtractErrPacket(r, &err, &storage) != Errc::kOk) return Errc::kCorruptPayload;
    cycle_.TakeErr(err);
    return Errc::kOk;
  }
  if (type != MySQLPacketType::kOk) return Errc::kCorruptPayload;
  PrepareOk ok;
  if (Errc e = ExtractPrepareOKPacket(r, &ok); e != Errc::kOk) return e;
  cycle_.TakePrepareOk(ok);
  // The parameter and column definitions follow, each list closed by an
  // EOF unless the client asked for none; the reply to a request written
  // behind this one starts after them.
  const bool eofs = !p_.protocol.deprecateEof();
  const uint64_t definitions = uint64_t(ok.params) + (ok.params != 0 && eofs) + ok.columns + (ok.columns != 0 && eofs);
  if (SkipPackets(r, definitions) != Errc::kOk) {
    p_.skips.SkipResponsePackets(definitions);
    p_.skips.StepResponse(r);
  }
  if (cycle_.preparingText.empty()) {
    // The request was not seen (the capture began in between).
    port_.UnknownStatement();
    cycle_.queryTags.clear();
    cycle_.blacklist = false;
  }
  port_.SetAction("prepare");
  QueryDesc d;
  d.ID = cycle_.queryID;
  d.Verb = port_.verb();
  d.Tags = cycle_.queryTags;
  d.NumParams = ok.params;
  d.Text = query::SharedText(cycle_.preparingText);
  bool reused = false;
  PreparedStmts::Eviction ev = p_.registry.Register(ok.statementId, std::move(d), true, &reused);
  if (reused) {
    log::Debugf("handlePrepareResponse: reused prep stmt {} on connid={} connts={}", ok.statementId,
                p_.identity.connectionId(), p_.identity.connectionTs());
  } else if (ev.evicted) {
    log::Debugf("handlePrepareResponse: connid {} LRUing stmt {} (queryid {:016x}) to make space for stmt {} "
                "(queryid {:016x}) len {} >= {}",
                p_.identity.connectionId(), ev.id, ev.queryID, ok.statementId, cycle_.queryID, ev.lengthBefore,
                p_.context.settings->maxPrepStmts);
  }
  return Errc::kOk;
}

}  // namespace zq::agents::proto::mysql
