// The statement text of a COM_QUERY or COM_STMT_PREPARE request.
//
// A statement of 16 MiB or more comes as a payload split into pieces of
// 0xFFFFFF bytes, closed by a shorter (possibly empty) piece. Such a
// statement, and one that fills the capture's stream-length limit before
// it is whole, keeps its first kSplitStatementText bytes, gathered as its
// segments arrive; the rest is stepped over, never buffered, so the
// statement is still one event, the connection stays in step and the
// request behind it decodes.
#include <algorithm>
#include <utility>
#include <vector>

#include "agents/proto/mysql/session/exchanges/query_exchange.h"

#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/query_analysis.h"
#include "agents/proto/mysql/sensitive/prepared_names.h"
#include "agents/proto/mysql/session/connection_identity.h"
#include "agents/proto/mysql/session/connection_protocol.h"
#include "agents/proto/mysql/session/query_cycle.h"
#include "agents/proto/mysql/session/skips.h"
#include "agents/proto/mysql/session/transaction_state.h"
#include "agents/proto/mysql/sink/query_event.h"

namespace zq::agents::proto::mysql {
namespace {

using tcp::stream::kSeekCurrent;
using tcp::stream::TcpReader;

}  // namespace

ExchangeStep QueryExchange::Request(MySQLProtocolCommand command, TcpReader& r) {
  p_.action = command == MySQLProtocolCommand::kQuery ? "query" : "prepare";
  const ExchangeStep step = handleQuery(r);
  if (step == ExchangeStep::kDrop) {
    port_.Reset();
    return step;
  }
  // A statement of 16 MiB or more: its bytes are taken as they come.
  if (p_.skips.splitStatement()) return ExchangeStep::kTaken;
  if (step == ExchangeStep::kDone && p_.context.settings->IsDebugQuery(c_.queryID)) port_.DebugRequest();
  return step;
}

bool QueryExchange::applyStatement(std::span<char> payload) {
  if (payload.size() <= 3) return false;
  // The analysis is the connection's scratch: its buffers' capacity
  // carries over to the next statement.
  QueryAnalysis& a = analysis_;
  AnalyzeQueryInto(payload, p_.protocol.digestFlags(), p_.identity.database(), *p_.context.settings, *p_.context.runtime,
                   &a, &p_.sqlPrepared);
  if (!a.accepted) return false;
  if (a.changeDatabase) p_.identity.ChangeDatabasePending(std::move(*a.changeDatabase));
  if (a.digestFlags) p_.protocol.DigestFlagsChanged(*a.digestFlags);

  if (p_.action == "prepare") c_.preparingText = a.text.empty() ? std::string(kWithheldPreparedText) : a.text;
  c_.queryText.swap(a.text);
  c_.queryTextEmptyReason = std::move(a.textEmptyReason);
  c_.textWithheld = a.withheld;
  // A verb is a short word: moving it copies a few bytes, where swapping
  // two short strings goes through a temporary.
  p_.verb = std::move(a.verb);
  c_.queryTags.swap(a.tags);
  c_.queryID = a.queryID;
  c_.queryDigest.swap(a.digest);
  c_.digestTruncated = a.truncated;
  p_.state.RequestComplete();
  p_.protocol.PlainSeen();
  c_.blacklist = a.blacklist;
  p_.identity.StatementSeen();
  return true;
}

// The first bytes of a statement too long to be framed whole: what is
// readable of them is taken now, the rest is gathered (up to the kept
// length) and stepped over as it arrives.
bool QueryExchange::startSplitStatement(TcpReader& r, uint32_t len) {
  TcpReader t = r;
  if (!t.Seek(kPacketHeaderLen, kSeekCurrent).ok()) return true;
  bool stepped = p_.skips.StartSplitStatement(t, len);
  if (!stepped && p_.protocol.compressed()) {
    // Inflated requests come whole or not at all: what is missing here
    // never comes as plain bytes to step over.
    p_.skips.DropRequestBytes();
    stepped = true;
  }
  r = t;
  return finishSplitStatement(stepped);
}

bool QueryExchange::Resume(TcpReader& r) {
  const bool stepped = p_.skips.StepRequest(r);
  if (!finishSplitStatement(stepped)) port_.Reset();
  return stepped;
}

bool QueryExchange::finishSplitStatement(bool stepped) {
  if (!p_.skips.splitStatement()) return true;
  if (!p_.skips.splitStatementKept(stepped)) return true;  // more of the text is on its way
  bool cut = false;
  std::string bytes = p_.skips.TakeSplitStatement(&cut);
  if (!applyStatement(std::span(bytes.data(), bytes.size()))) return false;
  // The text is the statement's beginning only.
  if (cut) c_.digestTruncated = true;
  return true;
}

ExchangeStep QueryExchange::handleQuery(TcpReader& r) {
  uint8_t h[kPacketHeaderLen];
  if (r.Peek(h).ok()) {
    // A statement of 16 MiB or more, or one longer than the capture keeps
    // of a message (its stream is full), is taken as it arrives.
    const uint32_t len = HeaderPayloadLen(h);
    const bool full = r.Stream() != nullptr && r.Stream()->full;
    if (len > kMaxPayload || (full && !HasPacket(r))) {
      if (!startSplitStatement(r, len)) return ExchangeStep::kDrop;
      return p_.state == MySQLTransactionState::kRequestComplete ? ExchangeStep::kDone : ExchangeStep::kNeedMore;
    }
  }
  // The payload is the connection's scratch too.
  std::vector<uint8_t>& payload = payload_;
  // Bytes behind the packet are requests the client pipelined.
  const Errc e = ExtractPacketDetailed(r, true, 0, &payload);
  if (e == Errc::kNeedMore) return ExchangeStep::kNeedMore;  // the rest of the packet is still on its way
  if (e != Errc::kOk) return ExchangeStep::kDrop;
  const bool applied = applyStatement(std::span<char>(reinterpret_cast<char*>(payload.data()), payload.size()));
  if (payload.capacity() > QueryEvent::kKeptCapacity) std::vector<uint8_t>().swap(payload);
  return applied ? ExchangeStep::kDone : ExchangeStep::kDrop;
}

}  // namespace zq::agents::proto::mysql
