// SampleMetrics: the query metrics task.
//
// Contract:
// - Reads query events (fan output 0), its one-second ticks and a
//   60-second tick queue; adds each event to its records (QueryMetrics), on
//   each tick puts one Sample on the stats queue with a blocking send, then
//   records the liveness checkpoint and reports the check-in OK; on each
//   minute tick prunes idle records.
// - The sample of a tick is written by a second task ("SampleMetricsOut"):
//   the tick only hands the second's records over, so a second with many
//   families does not hold the events back while its points are formatted.
//   The hand-over waits while the previous sample is still being written or
//   sent, so a full stats queue still holds this task (and, through the fan
//   task, the capture): back-pressure is kept.
// - Returns when the tick queue is closed, and, outside dry-run mode, once
//   the event queue is closed and its last events are told (in dry-run
//   mode it then stops reading events and goes on sending a sample every
//   tick). Events added since the last tick are never dropped at the end:
//   they go out on the next tick, or, when the tick queue closes first, in
//   one last sample stamped one second after the last tick. Before
//   returning it waits until the writer has sent what it was given. A fault on the writer is
//   raised again on this task at the next tick, so the fault-tolerant
//   runner restarts the whole task.
#pragma once

#include <functional>
#include <memory>

#include "agents/dbagent/metrics_settings.h"
#include "agents/dbagent/query_tag.h"
#include "agents/dbagent/tag_rate_watch.h"
#include "agents/proto/query/queue.h"
#include "agents/queryagent/event_poster.h"
#include "agents/queryagent/stats_task.h"
#include "core/sync/clock.h"

namespace zq::agents::dbagent {

struct SampleMetricsIO {
  std::shared_ptr<proto::query::QueryEventQueue> events;
  std::shared_ptr<queryagent::StatsQueue> stats;
  std::shared_ptr<queryagent::TickQueue> ticks;
  std::shared_ptr<queryagent::TickQueue> minuteTicks;
  BlockTagFn block;                        // the decoders' tag policy (AddDenylisted)
  std::shared_ptr<QueryTagQueue> tags;     // null without query tags
  queryagent::EventPoster* poster = nullptr;  // null: no API events
  // The frame's watch, kept across restarts; null: the task makes its own.
  TagRateWatch* watch = nullptr;
  std::function<void()> checkinOk;         // the check-in state's Ok
  const core::sync::Clock* clock = nullptr;  // the process clock when null
};

void SampleMetrics(const SampleMetricsIO& io, const MetricsSettings& settings, MetricsTotals& totals);

}  // namespace zq::agents::dbagent
