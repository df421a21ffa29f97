// Prepared statements on the wire: the capture of COM_STMT_EXECUTE requests
// (their registration is the prepare exchange's).
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/query_analysis.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/codec/execute_header.h"
#include "agents/proto/mysql/codec/statement/execute_params.h"
#include "agents/proto/mysql/debug.h"
#include "log/log.h"

namespace zq::agents::proto::mysql {

namespace {

constexpr std::string_view kUnknownStatement = "unknown prepared statement";
std::string ByteList(std::span<const uint8_t> b) { return fmt::format("[{}]", fmt::join(b, " ")); }

// The statement codec's lines about a debugged execute, at INFO like the
// other lines about it.
void WriteStatementNote(std::string_view line) { log::Printf("{}", line); }

// The parameter types a block that is not rebuilt sends (new_params_bound
// 1): only the bitmap, the flag and the types are copied, never the values.
void SaveNewTypes(const TcpReader& block, uint32_t length, QueryDesc& d) {
  const uint32_t bitmapLen = (uint32_t(d.NumParams) + 7) / 8;
  const uint32_t need = bitmapLen + 1 + 2 * uint32_t(d.NumParams);
  if (d.NumParams == 0 || need > length || block.PayloadStats().readableBytes < need) return;
  auto buf = std::make_shared<std::vector<uint8_t>>(need);
  if (!block.Peek(*buf).ok() || (*buf)[bitmapLen] != 1) return;
  d.ParamTypes = statement::ParamTypes(std::move(buf), bitmapLen + 1, 2 * uint32_t(d.NumParams));
}

}  // namespace

void MySQLConnectionState::setUnknownStatementFields() {
  queryDigest = std::string(kUnknownStatement);
  queryID = QueryIdOf(kUnknownStatement);
  queryVerb = "unknown";
  digestTruncated = false;
}

std::shared_ptr<QueryEvent> MySQLConnectionState::directEvent(PacketTime ts, uint64_t id, std::string_view action,
                                                              std::string verb) {
  auto e = std::make_shared<QueryEvent>();
  e->blacklist = blacklist;
  e->query = id;
  e->database = identity_.DatabaseText();
  e->user = identity_.UserText();
  e->origin = identity_.OriginText();
  e->action = query::SharedText(std::string(action));
  e->verb = std::move(verb);
  e->timestamp = ts;
  e->duration = std::chrono::nanoseconds(1000);
  return e;
}

ExchangeStep MySQLConnectionState::handleExecute(TcpReader& r) {
  TcpReader t = r;
  ExecuteHeader head;
  if (Errc e = ExtractExecuteHeader(t, &head); e != Errc::kOk) {
    // A payload too short for the header, or too long to frame, is waited
    // on like one cut short: the request ends with the stream's limit or
    // the connection's next reset, as every request framed by nobody.
    if (e == Errc::kNeedMore || e == Errc::kNotThis) return ExchangeStep::kNeedMore;
    Debugln("COM_STMT_EXECUTE req", ErrorText(e));
    softResetConnection();
    state.RequestComplete();
    return ExchangeStep::kDrop;
  }
  const uint32_t rest = head.blockLen;
  const uint32_t id = preparedStmts.Resolve(head.statementId);
  StmtInfo* entry = preparedStmts.Find(id);
  const DecoderSettings& cfg = settings();
  // Parameters sent as long data have no value in the block: the bytes
  // sent stand for them, and they count against the payload limit.
  const bool hasLongData = longData.HeldFor(id);
  const bool longDataLost = (hasLongData && longData.overflow()) || (entry != nullptr && entry->longDataLost);
  const size_t longDataBytes = hasLongData ? longData.bytes() : 0;
  const uint32_t readable = t.PayloadStats().readableBytes;
  // A block the capture cannot keep whole (its stream is full) is stepped
  // over like one too long to rebuild.
  const bool beyondStream = readable < rest && r.Stream() != nullptr && r.Stream()->full;
  const bool rebuild = cfg.rebuildEnabled && !longDataLost && !beyondStream &&
                       uint64_t(rest) + longDataBytes <= cfg.maxExecutePayload;
  if (readable < rest) {
    // Only a block that will be rebuilt is worth waiting for.
    if (entry != nullptr && rebuild) return ExchangeStep::kNeedMore;
  }
  // Bytes behind the block are the client's next (pipelined) requests.
  const bool haveBlock = readable >= rest;
  // The execute uses up the long data sent for it.
  statement::LongDataValues sentData;
  if (hasLongData) sentData = longData.Take();
  if (entry != nullptr) entry->longDataLost = false;

  // A withheld text stays withheld; any other reason is this execute's own.
  if (!(textWithheld && queryText.empty())) {
    queryTextEmptyReason = {};
    textWithheld = false;
  }
  if (entry != nullptr) {
    executeKnown(*entry, t, rest, rebuild && haveBlock, std::move(sentData));
  } else {
    executeUnknown(id, head.statementId);
  }
  if (haveBlock) {
    t.Seek(rest, tcp::stream::kSeekCurrent);
  } else {
    // The rest of the block comes in later segments: stepped over there
    // (inflated frames of the compressed protocol come whole).
    t.Seek(readable, tcp::stream::kSeekCurrent);
    if (!protocol_.compressed()) skips_.SkipRestOfRequest(rest - readable, false);
  }
  r = t;
  protocol_.PlainSeen();
  queryAction = "execute";
  state.RequestComplete();
  return ExchangeStep::kDone;
}

void MySQLConnectionState::executeKnown(StmtInfo& entry, const TcpReader& block, uint32_t blockLen, bool rebuild,
                                        statement::LongDataValues sentData) {
  const DecoderSettings& cfg = settings();
  QueryDesc& d = entry.statement;
  queryID = d.ID;
  queryVerb = d.Verb;
  queryTags = d.Tags;
  if (d.Withheld()) {
    // The statement may carry a password: so may the values it runs
    // with. They are neither copied nor rendered, nor logged.
    queryText.clear();
    queryTextEmptyReason = SensitiveDataReason();
    textWithheld = true;
  }
  if (queryTextEmptyReason.empty()) {
    const bool debug = cfg.IsDebugQuery(d.ID);
    if (rebuild) {
      queryUncookedText = statement::ProcessExecuteParams(block, d.Text.Shared(), d.NumParams, &d.ParamTypes, blockLen,
                                                          debug ? d.ID : 0, std::move(sentData), &WriteStatementNote);
      if (debug) {
        std::vector<uint8_t> copy(blockLen);
        block.Peek(copy);
        const std::string text = queryUncookedText ? queryUncookedText->String() : std::string();
        log::Println("Debug handleExecute", fmt::format("{:016x}", d.ID), d.NumParams, blockLen, copy.size(),
                     d.Text.str(), ByteList(copy), text);
      }
      if (!queryUncookedText) queryTextEmptyReason = query::SharedText("read-error");
    } else {
      // Later executes may refer to the types this one sets.
      SaveNewTypes(block, blockLen, d);
      queryTextEmptyReason = query::SharedText(!cfg.rebuildEnabled ? "sampling-disabled" : "payload-too-long");
      if (debug) {
        log::Println("Debug handleExecute !rebuilt", fmt::format("{:016x}", d.ID), cfg.rebuildEnabled, blockLen,
                     cfg.maxExecutePayload);
      }
    }
  }
  preparedStmts.Touch(entry);
}

void MySQLConnectionState::executeUnknown(uint32_t id, uint32_t wireId) {
  log::Debugln("cxn", identity_.connectionId(), "running unknown prepared statement", wireId);
  setUnknownStatementFields();
  queryTags.clear();
  queryText.clear();
  queryTextEmptyReason = {};
  // From now on the id belongs to the "unknown" family, until it is
  // closed or prepared again. The registration obeys the limit like any
  // other, so a client running many unseen ids cannot grow the registry.
  QueryDesc d;
  d.ID = queryID;
  d.Verb = queryVerb;
  bool reused = false;
  preparedStmts.Register(id, std::move(d), false, &reused);
  auto e = directEvent(requestTimestamp, queryID, "prepare", "unknown");
  e->digest = std::string(kUnknownStatement);
  sendEvent(std::move(e));
}

}  // namespace zq::agents::proto::mysql
