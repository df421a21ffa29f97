#include "agents/proto/mysql/session/long_data.h"

#include <algorithm>

#include "agents/proto/mysql/session/connection_state.h"
#include "agents/proto/mysql/session/prepared_stmts.h"

namespace zq::agents::proto::mysql {

using tcp::stream::kSeekCurrent;

// stmt_id (4) and param_id (2) behind the command byte.
constexpr uint32_t kLongDataFixedLen = 7;

statement::LongDataValue* PendingLongData::Slot(uint32_t id, uint16_t param, PreparedStmts& registry) {
  if (active && stmt != id) {
    if (StmtInfo* other = registry.Find(stmt)) other->longDataLost = true;
    Clear();
  }
  active = true;
  stmt = id;
  auto it = std::find_if(params.begin(), params.end(), [&](const auto& v) { return v.param == param; });
  if (it != params.end()) return &*it;
  if (params.size() >= kMaxParams) return nullptr;
  params.push_back({param, {}});
  return &params.back();
}

statement::LongDataValues PendingLongData::Take() {
  auto v = std::make_shared<const std::vector<statement::LongDataValue>>(std::move(params));
  Clear();
  return v;
}

LongDataOutcome MySQLConnectionState::handleLongData(TcpReader& r) {
  uint8_t h[kPacketHeaderLen];
  if (!r.Peek(h).ok()) return LongDataOutcome::kIncomplete;
  const uint32_t len = HeaderPayloadLen(h);
  const bool split = len == kSplitPieceLen;
  if (len < kLongDataFixedLen || (len > kMaxPayload && !split)) return LongDataOutcome::kNotLongData;
  TcpReader t = r;
  uint8_t fixed[kLongDataFixedLen];
  if (!t.Seek(kPacketHeaderLen, kSeekCurrent).ok() || !t.Read(fixed).ok()) return LongDataOutcome::kIncomplete;
  const uint32_t stmt = preparedStmts.Resolve(LoadLe32(fixed + 1));
  const uint16_t param = LoadLe16(fixed + 5);
  const uint32_t dataLen = len - kLongDataFixedLen;

  PendingLongData& ld = longData;
  statement::LongDataValue* slot = ld.Slot(stmt, param, preparedStmts);
  const size_t limit = settings().maxExecutePayload;
  const bool keep = slot != nullptr && !split && !ld.overflow && ld.bytes + dataLen <= limit;
  if (!keep) ld.overflow = true;

  const uint32_t now = std::min(dataLen, t.PayloadStats().readableBytes);
  if (keep) {
    ld.bytes += dataLen;
    const size_t at = slot->bytes.size();
    slot->bytes.resize(at + now);
    t.Read(std::span(reinterpret_cast<uint8_t*>(slot->bytes.data() + at), now));
  } else {
    t.Seek(now, kSeekCurrent);
  }
  if (now < dataLen || split) {
    // The rest comes in later segments: stepped over (and kept) there.
    skips_.SkipRestOfRequest(dataLen - now, split);
    if (keep) skips_.KeepRestOfRequest(&slot->bytes, slot->bytes.size() + (dataLen - now));
    // Pieces of a split payload may follow in these bytes already: they
    // are stepped over now, so that a request behind them (the execute)
    // decodes in this call.
    skips_.StepRequest(t);
  }
  r = t;
  return LongDataOutcome::kTaken;
}

}  // namespace zq::agents::proto::mysql
