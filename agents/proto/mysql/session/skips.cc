/*
 * Gathers the first bytes of a statement of 16 MiB or more while its rest is stepped over, then
 * hands them over once; StartSplitStatement begins it and TakeSplitStatement ends it.
 */
#include "agents/proto/mysql/session/skips.h"

#include <algorithm>
#include <span>

namespace zq::agents::proto::mysql {

bool Skips::StartSplitStatement(tcp::stream::TcpReader& t, uint32_t len) {
  const uint32_t take = uint32_t(std::min<size_t>(t.PayloadStats().readableBytes, kSplitStatementKept));
  std::string& kept = splitBytes_;
  kept.assign(take, '\0');
  t.Read(std::span(reinterpret_cast<uint8_t*>(kept.data()), take));
  request_.Inside(len - take, len == kSplitPieceLen);
  request_.Collect(&kept, kSplitStatementKept);
  split_ = true;
  // Cut when more pieces follow or the payload outruns the kept bytes.
  splitCut_ = len == kSplitPieceLen || len > kSplitStatementKept;
  return request_.Step(t);
}

std::string Skips::TakeSplitStatement(bool* cut) {
  split_ = false;
  // Stop collecting before swapping the kept bytes out, so later steps write nowhere.
  request_.Collect(nullptr, 0);
  *cut = splitCut_;
  std::string bytes;
  bytes.swap(splitBytes_);
  return bytes;
}

}  // namespace zq::agents::proto::mysql
