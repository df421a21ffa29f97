// GetApiTraffic: the task that turns the web API client's traffic counters
// into metrics, once a tick.
//
// Per tick, one Sample (the given host, the tick's second) with
//   agents.<agent>.api.total.req_count     requests so far ('d')
//   agents.<agent>.api.total.bytes_sent    bytes so far ('d')
//   agents.<agent>.api.<group>.bytes_sent  bytes so far per group ('d')
//   agents.all.api.total.bytes_sent        bytes since the last tick ('c')
//   agents.all.api.total.req_count         requests since the last tick ('c')
// (names scrubbed into metric components; the two counts only when the
// total grew), put on the metric-sample queue, waiting while it is full;
// then Ok on the task's report. Ends when the tick queue is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents/common/reporting/task_report.h"
#include "api-client/client.h"
#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/telemetry/sample.h"

namespace zq::agents::reporting {

using TrafficSource = std::function<api_client::Traffic()>;

void GetApiTraffic(std::shared_ptr<core::sync::Chan<core::telemetry::Sample>> stats, uint64_t host,
                   const std::string& agentName,
                   std::shared_ptr<core::sync::Chan<core::sync::Clock::TimePoint>> ticks,
                   const TaskReport& report,
                   const TrafficSource& traffic = [] { return api_client::GetStats(); });

}  // namespace zq::agents::reporting
