#include "agents/proto/mysql/sink/finish_event.h"

#include <fmt/format.h>

#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/query/query_id.h"
#include "core/telemetry/scrub.h"

namespace zq::agents::proto::mysql {
namespace {

constexpr uint16_t kMalformedQueryErrors[] = {1064, 1149, 1096, 1054, 1102, 1103, 1221};
constexpr auto kUnmeasured = std::chrono::nanoseconds(1000);

}  // namespace

bool IsMalformedQueryError(uint16_t code) {
  for (uint16_t c : kMalformedQueryErrors) {
    if (c == code) return true;
  }
  return false;
}

namespace {

// The rarer steps, out of line so that the usual event's path stays short.
[[gnu::noinline]] void foldMalformed(QueryEvent& e) {
  e.query = query::MalformedQueryID();
  e.digest = query::kMalformedQueryDigest;
  e.verb = "unknown";
  e.tags.clear();
  e.truncated = false;
}

[[gnu::noinline]] void tagConnection(QueryEvent& e, uint32_t connectionId, uint32_t connectionTs, uint64_t level) {
  if (level == 1) {
    e.tags.push_back({"CID", std::to_string(connectionId)});
    return;
  }
  const int64_t ns = e.timestamp.time_since_epoch().count();
  e.tags.push_back({"CID", core::telemetry::ScrubMetricNameComponent(fmt::format(
                               "{}_{}_{}_{}", connectionId, e.origin.view(), connectionTs, ns < 0 ? 0 : ns))});
}

}  // namespace

void FinishEvent(QueryEvent& e, uint32_t connectionId, uint32_t connectionTs, const DecoderSettings& settings) {
  if (e.errors != 0 && IsMalformedQueryError(e.errors)) foldMalformed(e);
  if (settings.connIdTagLevel != 0) tagConnection(e, connectionId, connectionTs, settings.connIdTagLevel);
  if (e.action == "prepare") e.verb = "prepare";
  // A negative span can only come from capture clocks stepping back; it is
  // as unmeasured as a zero one.
  if (e.duration <= std::chrono::nanoseconds(0)) e.duration = kUnmeasured;
  e.slowByDuration = !settings.isNotVitess && e.duration >= std::chrono::seconds(1);
  e.connectionId = connectionId;
}

}  // namespace zq::agents::proto::mysql
