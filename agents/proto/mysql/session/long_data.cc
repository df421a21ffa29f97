/*
 * Keeps the parameter bytes that COM_STMT_SEND_LONG_DATA requests send for one prepared statement
 * at a time. Receive checks the packet header and reads the statement and parameter ids. Slot
 * picks or adds the parameter's value, and the bytes readable now are appended to it. Skips steps
 * over the rest in later segments and keeps it too. Take hands the values to an execute and
 * resets; Drop also stops Skips from keeping.
 */
#include "agents/proto/mysql/session/long_data.h"

#include <algorithm>

#include "agents/proto/mysql/codec/wire.h"
#include "agents/proto/mysql/session/prepared_stmts.h"
#include "agents/proto/mysql/session/skips.h"

namespace zq::agents::proto::mysql {

using tcp::stream::kSeekCurrent;
using tcp::stream::TcpReader;

// stmt_id (4) and param_id (2) behind the command byte.
constexpr uint32_t kLongDataFixedLen = 7;

statement::LongDataValue* LongData::Slot(uint32_t id, uint16_t param, PreparedStmts& registry) {
  // Long data for a new statement marks the earlier statement's data lost and discards it.
  if (active_ && stmt_ != id) {
    if (StmtInfo* other = registry.Find(stmt_)) other->longDataLost = true;
    Clear();
  }
  active_ = true;
  stmt_ = id;
  auto it = std::find_if(params_.begin(), params_.end(), [&](const auto& v) { return v.param == param; });
  if (it != params_.end()) return &*it;
  // Null here makes Receive set overflow_ rather than grow past kMaxParams.
  if (params_.size() >= kMaxParams) return nullptr;
  params_.push_back({param, {}});
  return &params_.back();
}

statement::LongDataValues LongData::Take() {
  auto v = std::make_shared<const std::vector<statement::LongDataValue>>(std::move(params_));
  Clear();
  return v;
}

void LongData::Drop(Skips& skips) {
  // Skips may hold a pointer to a slot's bytes, so it is stopped before Clear frees them.
  skips.StopKeepingRequest();
  Clear();
}

void LongData::Drop(uint32_t stmt, Skips& skips) {
  if (HeldFor(stmt)) Drop(skips);
}

ExchangeStep LongData::Receive(TcpReader& r, PreparedStmts& registry, Skips& skips, size_t limit) {
  uint8_t h[kPacketHeaderLen];
  if (!r.Peek(h).ok()) return ExchangeStep::kNeedMore;
  const uint32_t len = HeaderPayloadLen(h);
  const bool split = len == kSplitPieceLen;
  // A payload of exactly kSplitPieceLen continues in the next packet, so only that length may
  // exceed kMaxPayload.
  if (len < kLongDataFixedLen || (len > kMaxPayload && !split)) return ExchangeStep::kDrop;
  // Reading on a copy leaves r untouched on kNeedMore; t is committed at the end.
  TcpReader t = r;
  uint8_t fixed[kLongDataFixedLen];
  if (!t.Seek(kPacketHeaderLen, kSeekCurrent).ok() || !t.Read(fixed).ok()) return ExchangeStep::kNeedMore;
  const uint32_t stmt = registry.Resolve(LoadLe32(fixed + 1));
  const uint16_t param = LoadLe16(fixed + 5);
  const uint32_t dataLen = len - kLongDataFixedLen;

  statement::LongDataValue* slot = Slot(stmt, param, registry);
  // bytes_ counts announced lengths. With limit 4096, a 5000-byte piece is not kept, and neither
  // is any later piece.
  const bool keep = slot != nullptr && !split && !overflow_ && bytes_ + dataLen <= limit;
  if (!keep) overflow_ = true;

  const uint32_t now = std::min(dataLen, t.PayloadStats().readableBytes);
  if (keep) {
    bytes_ += dataLen;
    const size_t at = slot->bytes.size();
    slot->bytes.resize(at + now);
    t.Read(std::span(reinterpret_cast<uint8_t*>(slot->bytes.data() + at), now));
  } else {
    t.Seek(now, kSeekCurrent);
  }
  if (now < dataLen || split) {
    // The rest comes in later segments: stepped over (and kept) there.
    skips.SkipRestOfRequest(dataLen - now, split);
    // Skips keeps appending until the value reaches its announced length.
    if (keep) skips.KeepRestOfRequest(&slot->bytes, slot->bytes.size() + (dataLen - now));
    // Pieces of a split payload may follow in these bytes already: they
    // are stepped over now, so that a request behind them (the execute)
    // decodes in this call.
    skips.StepRequest(t);
  }
  r = t;
  return ExchangeStep::kTaken;
}

}  // namespace zq::agents::proto::mysql
