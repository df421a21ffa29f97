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

#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/query_analysis.h"

namespace zq::agents::proto::mysql {
namespace {

using tcp::stream::kSeekCurrent;

}  // namespace

// Analyses a whole payload (command byte first) into the cycle; false drops
// the request. The payload is spent (digested in place).
bool MySQLConnectionState::applyStatement(std::span<char> payload) {
  if (payload.size() <= 3) return false;
  // The analysis is the connection's scratch: its buffers' capacity
  // carries over to the next statement.
  QueryAnalysis& a = analysisScratch;
  AnalyzeQueryInto(payload, protocol_.digestFlags(), identity_.database(), settings(), runtime(), &a,
                   &sqlPreparedNames_);
  if (!a.accepted) return false;
  if (a.changeDatabase) identity_.ChangeDatabasePending(std::move(*a.changeDatabase));
  if (a.digestFlags) protocol_.DigestFlagsChanged(*a.digestFlags);

  if (queryAction == "prepare") preparingText = a.text.empty() ? std::string(kWithheldPreparedText) : a.text;
  queryText.swap(a.text);
  queryTextEmptyReason = std::move(a.textEmptyReason);
  textWithheld = a.withheld;
  // A verb is a short word: moving it copies a few bytes, where swapping
  // two short strings goes through a temporary.
  queryVerb = std::move(a.verb);
  queryTags.swap(a.tags);
  queryID = a.queryID;
  queryDigest.swap(a.digest);
  digestTruncated = a.truncated;
  state.RequestComplete();
  protocol_.PlainSeen();
  blacklist = a.blacklist;
  identity_.StatementSeen();
  return true;
}

// The first bytes of a statement too long to be framed whole: what is
// readable of them is taken now, the rest is gathered (up to the kept
// length) and stepped over as it arrives.
bool MySQLConnectionState::startSplitStatement(TcpReader& r, uint32_t len) {
  TcpReader t = r;
  if (!t.Seek(kPacketHeaderLen, kSeekCurrent).ok()) return true;
  bool stepped = skips_.StartSplitStatement(t, len);
  if (!stepped && protocol_.compressed()) {
    // Inflated requests come whole or not at all: what is missing here
    // never comes as plain bytes to step over.
    skips_.DropRequestBytes();
    stepped = true;
  }
  r = t;
  return finishSplitStatement(stepped);
}

bool MySQLConnectionState::finishSplitStatement(bool stepped) {
  if (!skips_.splitStatement()) return true;
  if (!skips_.splitStatementKept(stepped)) return true;  // more of the text is on its way
  bool cut = false;
  std::string bytes = skips_.TakeSplitStatement(&cut);
  if (!applyStatement(std::span(bytes.data(), bytes.size()))) return false;
  // The text is the statement's beginning only.
  if (cut) digestTruncated = true;
  return true;
}

ExchangeStep MySQLConnectionState::handleQuery(TcpReader& r) {
  uint8_t h[kPacketHeaderLen];
  if (r.Peek(h).ok()) {
    // A statement of 16 MiB or more, or one longer than the capture keeps
    // of a message (its stream is full), is taken as it arrives.
    const uint32_t len = HeaderPayloadLen(h);
    const bool full = r.Stream() != nullptr && r.Stream()->full;
    if (len > kMaxPayload || (full && !HasPacket(r))) {
      if (!startSplitStatement(r, len)) return ExchangeStep::kDrop;
      return state == MySQLTransactionState::kRequestComplete ? ExchangeStep::kDone : ExchangeStep::kNeedMore;
    }
  }
  // The payload is the connection's scratch too.
  std::vector<uint8_t>& payload = requestScratch;
  // Bytes behind the packet are requests the client pipelined.
  const Errc e = ExtractPacketDetailed(r, true, 0, &payload);
  if (e == Errc::kNeedMore) return ExchangeStep::kNeedMore;  // the rest of the packet is still on its way
  if (e != Errc::kOk) return ExchangeStep::kDrop;
  const bool applied = applyStatement(std::span<char>(reinterpret_cast<char*>(payload.data()), payload.size()));
  if (payload.capacity() > QueryEvent::kKeptCapacity) std::vector<uint8_t>().swap(payload);
  return applied ? ExchangeStep::kDone : ExchangeStep::kDrop;
}

}  // namespace zq::agents::proto::mysql
