// The replay tool's metrics mode: the query events of a capture go through
// the agent's fan task and query metrics task, paced by capture time, and
// every per-second sample comes out as one JSON line.
//
// Pacing: a pacer task stands between fan output 0 and the metrics task.
// It moves a manual clock, which starts at the second of the capture's
// first packet, along the events' capture times and, when an event belongs
// to a later capture second than
// the one being counted, first lets the metrics task take every earlier
// event, then gives it that second's tick and waits until the tick was
// taken. So each sample holds exactly the events of its capture second,
// whatever the replay speed. A minute tick follows every 60th tick; a gap
// of more than two idle minutes is jumped over with one minute tick. The
// quantile gate reads each event's own capture time, not the clock the
// pacer moves ahead concurrently, and the tag-rate detector starts at the
// capture's first second: the same file gives the same output, byte for
// byte, on every run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "absl/status/status.h"
#include "agents/dbagent/metrics_settings.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "core/telemetry/sample.h"

namespace zq::tools::replay {

struct MetricsReplayStats {
  uint64_t packets = 0;
  uint64_t events = 0;
  uint64_t samples = 0;
};

// Calls `onSample` on a task of its own for every sample, in order.
absl::Status ReplayMetrics(const std::string& file, const std::string& binds,
                           const agents::proto::mysql::DecoderSettings& decoder,
                           const agents::dbagent::MetricsSettings& settings,
                           const std::function<void(const core::telemetry::Sample&)>& onSample,
                           MetricsReplayStats* stats);

// {"ts": S, "host": H, "points": {"NAME": {"value": V, "type": "c"}, ...}}
// with the names in ascending order.
void AppendSampleJson(std::string& out, const core::telemetry::Sample& s);

}  // namespace zq::tools::replay
