/*
 * Runs until the tick queue closes. Each tick reads the traffic counters once, builds one Sample
 * of running totals and per-tick increases, queues it, and then reports Ok.
 */
#include "agents/common/reporting/api_traffic.h"

#include "core/telemetry/scrub.h"

namespace zq::agents::reporting {

void GetApiTraffic(std::shared_ptr<core::sync::Chan<core::telemetry::Sample>> stats, uint64_t host,
                   const std::string& agentName,
                   std::shared_ptr<core::sync::Chan<core::sync::Clock::TimePoint>> ticks,
                   const TaskReport& report, const TrafficSource& traffic) {
  using core::telemetry::AddPoint;
  const std::string prefix = "agents." + core::telemetry::ScrubMetricNameComponent(agentName) + ".api.";
  // These hold the totals at the last count point written. Starting at zero makes the first tick's
  // increase equal the whole total.
  uint64_t lastBytes = 0, lastRequests = 0;
  while (std::optional<core::sync::Clock::TimePoint> tick = ticks->recv()) {
    const api_client::Traffic t = traffic();
    core::telemetry::Sample s;
    s.Host = host;
    s.Timestamp = core::ts::Ts(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count()));
    AddPoint(s, prefix + "total.req_count", static_cast<double>(t.requests), core::telemetry::kRunningTotal);
    AddPoint(s, prefix + "total.bytes_sent", static_cast<double>(t.bytes), core::telemetry::kRunningTotal);
    // A total that stays the same or falls adds no count point and leaves the last value
    // unchanged. For example, 1000 then 1500 gives 500.
    if (t.bytes > lastBytes) {
      AddPoint(s, "agents.all.api.total.bytes_sent", static_cast<double>(t.bytes - lastBytes),
               core::telemetry::kCount);
      lastBytes = t.bytes;
    }
    if (t.requests > lastRequests) {
      AddPoint(s, "agents.all.api.total.req_count", static_cast<double>(t.requests - lastRequests),
               core::telemetry::kCount);
      lastRequests = t.requests;
    }
    for (const auto& [group, bytes] : t.byGroup) {
      AddPoint(s, prefix + core::telemetry::ScrubMetricNameComponent(group) + ".bytes_sent",
               static_cast<double>(bytes), core::telemetry::kRunningTotal);
    }
    // send waits while the queue is full, so Ok is reported only after the sample is queued.
    stats->send(std::move(s));
    report.Ok();
  }
}

}  // namespace zq::agents::reporting
