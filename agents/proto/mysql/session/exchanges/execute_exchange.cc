#include "agents/proto/mysql/session/exchanges/execute_exchange.h"

#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/proto/mysql/session/connection_identity.h"
#include "agents/proto/mysql/session/connection_protocol.h"
#include "agents/proto/mysql/session/long_data.h"
#include "agents/proto/mysql/session/query_cycle.h"
#include "agents/proto/mysql/session/skips.h"
#include "agents/proto/mysql/session/transaction_state.h"
#include "agents/proto/mysql/query_analysis.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/codec/execute_header.h"
#include "agents/proto/mysql/codec/statement/execute_params.h"
#include "agents/proto/mysql/debug.h"
#include "log/log.h"

namespace zq::agents::proto::mysql {

namespace {

using tcp::stream::TcpReader;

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

ExchangeStep ExecuteExchange::SendLongData(TcpReader& r) {
  switch (p_.longData.Receive(r, p_.registry, p_.skips, p_.context.settings->maxExecutePayload)) {
    case ExchangeStep::kTaken:
      // Long data gets no reply: its event goes at once, and the request
      // behind it (its execute, often) is decoded next.
      port_.ProtocolEvent();
      port_.ReplyAtOnce();
      port_.Reset();
      return ExchangeStep::kTaken;
    case ExchangeStep::kNeedMore: return ExchangeStep::kNeedMore;
    default: return port_.Unfollowed();
  }
}

ExchangeStep ExecuteExchange::handleExecute(TcpReader& r) {
  TcpReader t = r;
  ExecuteHeader head;
  if (Errc e = ExtractExecuteHeader(t, &head); e != Errc::kOk) {
    // A payload too short for the header, or too long to frame, is waited
    // on like one cut short: the request ends with the stream's limit or
    // the connection's next reset, as every request framed by nobody.
    if (e == Errc::kNeedMore || e == Errc::kNotThis) return ExchangeStep::kNeedMore;
    Debugln("COM_STMT_EXECUTE req", ErrorText(e));
    port_.SoftReset();
    p_.state.RequestComplete();
    return ExchangeStep::kDrop;
  }
  const uint32_t rest = head.blockLen;
  const uint32_t id = p_.registry.Resolve(head.statementId);
  StmtInfo* entry = p_.registry.Find(id);
  const DecoderSettings& cfg = *p_.context.settings;
  // Parameters sent as long data have no value in the block: the bytes
  // sent stand for them, and they count against the payload limit.
  const bool hasLongData = p_.longData.HeldFor(id);
  const bool longDataLost = (hasLongData && p_.longData.overflow()) || (entry != nullptr && entry->longDataLost);
  const size_t longDataBytes = hasLongData ? p_.longData.bytes() : 0;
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
  if (hasLongData) sentData = p_.longData.Take();
  if (entry != nullptr) entry->longDataLost = false;

  // A withheld text stays withheld; any other reason is this execute's own.
  if (!(c_.textWithheld && c_.queryText.empty())) {
    c_.queryTextEmptyReason = {};
    c_.textWithheld = false;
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
    if (!p_.protocol.compressed()) p_.skips.SkipRestOfRequest(rest - readable, false);
  }
  r = t;
  p_.protocol.PlainSeen();
  p_.action = "execute";
  p_.state.RequestComplete();
  return ExchangeStep::kDone;
}

void ExecuteExchange::executeKnown(StmtInfo& entry, const TcpReader& block, uint32_t blockLen, bool rebuild,
                                        statement::LongDataValues sentData) {
  const DecoderSettings& cfg = *p_.context.settings;
  QueryDesc& d = entry.statement;
  c_.queryID = d.ID;
  p_.verb = d.Verb;
  c_.queryTags = d.Tags;
  if (d.Withheld()) {
    // The statement may carry a password: so may the values it runs
    // with. They are neither copied nor rendered, nor logged.
    c_.queryText.clear();
    c_.queryTextEmptyReason = SensitiveDataReason();
    c_.textWithheld = true;
  }
  if (c_.queryTextEmptyReason.empty()) {
    const bool debug = cfg.IsDebugQuery(d.ID);
    if (rebuild) {
      c_.queryUncookedText = statement::ProcessExecuteParams(block, d.Text.Shared(), d.NumParams, &d.ParamTypes, blockLen,
                                                          debug ? d.ID : 0, std::move(sentData), &WriteStatementNote);
      if (debug) {
        std::vector<uint8_t> copy(blockLen);
        block.Peek(copy);
        const std::string text = c_.queryUncookedText ? c_.queryUncookedText->String() : std::string();
        log::Println("Debug handleExecute", fmt::format("{:016x}", d.ID), d.NumParams, blockLen, copy.size(),
                     d.Text.str(), ByteList(copy), text);
      }
      if (!c_.queryUncookedText) c_.queryTextEmptyReason = query::SharedText("read-error");
    } else {
      // Later executes may refer to the types this one sets.
      SaveNewTypes(block, blockLen, d);
      c_.queryTextEmptyReason = query::SharedText(!cfg.rebuildEnabled ? "sampling-disabled" : "payload-too-long");
      if (debug) {
        log::Println("Debug handleExecute !rebuilt", fmt::format("{:016x}", d.ID), cfg.rebuildEnabled, blockLen,
                     cfg.maxExecutePayload);
      }
    }
  }
  p_.registry.Touch(entry);
}

void ExecuteExchange::executeUnknown(uint32_t id, uint32_t wireId) {
  log::Debugln("cxn", p_.identity.connectionId(), "running unknown prepared statement", wireId);
  port_.UnknownStatement();
  c_.queryTags.clear();
  c_.queryText.clear();
  c_.queryTextEmptyReason = {};
  // From now on the id belongs to the "unknown" family, until it is
  // closed or prepared again. The registration obeys the limit like any
  // other, so a client running many unseen ids cannot grow the registry.
  QueryDesc d;
  d.ID = c_.queryID;
  d.Verb = p_.verb;
  bool reused = false;
  p_.registry.Register(id, std::move(d), false, &reused);
  port_.SendDirect(port_.requestTime(), c_.queryID, "prepare", "unknown", kUnknownStatement);
}

}  // namespace zq::agents::proto::mysql
