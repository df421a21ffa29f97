/*
 * Decodes the two requests that get no reply. Close reads the statement id, drops the statement's
 * long data and registry entry, and sends a deallocate event only for a statement found there. It
 * then resets the cycle and returns kTaken so the following bytes decode as the next request. Quit
 * follows only a one-byte packet.
 */
#include "agents/proto/mysql/session/exchanges/close_exchange.h"

#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/session/connection_identity.h"
#include "agents/proto/mysql/session/connection_protocol.h"
#include "agents/proto/mysql/session/long_data.h"
#include "agents/proto/mysql/session/prepared_stmts.h"

namespace zq::agents::proto::mysql {

ExchangeStep CloseExchange::Close(pcap::pkt::PacketTime ts, tcp::stream::TcpReader& r) {
  uint32_t id = 0;
  Errc e = extractPrepstmtCloseRequest(r, &id);
  if (e != Errc::kOk) {
    Debugln("cxn", identity_.connectionId(), "extractPrepstmtCloseRequest failed:", ErrorText(e));
    // A malformed close is forgotten without emitting its cycle.
    cycle_.SoftReset();
    cycle_.RequestComplete();
    return ExchangeStep::kDrop;
  }
  cycle_.SetAction("close");
  cycle_.RequestComplete();
  protocol_.PlainSeen();
  const uint32_t resolved = registry_.Resolve(id);
  longData_.Drop(resolved, skips_);
  if (StmtInfo* entry = registry_.Find(resolved)) {
    // Read before Remove, since entry points into the registry.
    const uint64_t statement = entry->statement.ID;
    registry_.Remove(resolved);
    Debugln("cxn", identity_.connectionId(), "closing prepared statement", id);
    cycle_.SendDirect(ts, statement, "close", "deallocate");
  } else {
    Debugln("cxn", identity_.connectionId(), "closing unknown prepared statement", id);
  }
  cycle_.Reset();
  // The caller decodes what is behind.
  if (const uint32_t left = r.PayloadStats().readableBytes; left > 0) {
    Debugln("bytes remaining after consuming COM_STMT_CLOSE", left);
  }
  return ExchangeStep::kTaken;
}

ExchangeStep CloseExchange::Quit(const tcp::stream::TcpReader& r) {
  auto len = WholePacketLen(r);
  // Anything but a whole one-byte payload (the command byte alone) is not followed.
  if (!len || *len != 1) return cycle_.Unfollowed();
  cycle_.EventAtOnce();
  cycle_.RequestComplete();
  return ExchangeStep::kDone;
}

}  // namespace zq::agents::proto::mysql
