/*
 * Counts SYN-response latencies and sums their nanoseconds between ticks. At each tick both go out
 * as gauges and the counters reset to zero. When either queue closes, anything counted since the
 * last tick is sent once more, stamped by LastSampleTime.
 */
#include "agents/queryagent/syn_response_events.h"

#include <cstdint>
#include <optional>


namespace zq::agents::queryagent {

void SampleSynResponseEvents(SynLatencyQueue& latencies, TickQueue& ticks, StatsQueue& stats,
                             const StatsTaskSettings& settings) {
  uint64_t count = 0;
  uint64_t sumNs = 0;
  std::optional<Tick> lastTick;
  auto tell = [&](Tick t) {
    lastTick = t;
    auto sample = NewSample(settings.hostId, t);
    core::telemetry::AddPoint(sample, "host.connections.tput", static_cast<double>(count), core::telemetry::kGauge);
    core::telemetry::AddPoint(sample, "host.connections.time_us", static_cast<double>(sumNs) / 1000.0,
                              core::telemetry::kGauge);
    count = 0;
    sumNs = 0;
    Emit(stats, std::move(sample), settings.dryRun);
  };
  // What was counted since the last tick goes out before the task ends.
  auto end = [&] {
    // count, not sumNs, decides, because even a latency of 0 adds 1000 ns. With nothing counted
    // since the last tick, no extra sample is sent.
    if (count > 0) tell(LastSampleTime(lastTick));
  };
  CountAndTellUntilClosed(
      latencies, ticks,
      [&](std::chrono::nanoseconds d) {
        ++count;
        // A latency of 0 or less counts as 1000 ns. So -5, 0 and 2500 ns sum to 4500 ns, which is
        // told as 4.5 time_us.
        sumNs += d.count() <= 0 ? 1000 : static_cast<uint64_t>(d.count());
      },
      tell);
  end();
}

}  // namespace zq::agents::queryagent
