#include "agents/queryagent/syn_response_events.h"

#include <cstdint>
#include <optional>

#include "core/sync/select.h"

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
    if (count > 0) tell(LastSampleTime(lastTick));
  };
  bool done = false;
  while (!done) {
    core::sync::Select()
        .Recv(latencies,
              [&](std::optional<std::chrono::nanoseconds> d) {
                if (!d) {
                  done = true;
                  end();
                  return;
                }
                ++count;
                sumNs += d->count() <= 0 ? 1000 : static_cast<uint64_t>(d->count());
              })
        .Recv(ticks,
              [&](std::optional<Tick> t) {
                if (!t) {
                  done = true;
                  end();
                  return;
                }
                tell(*t);
              })
        .Wait();
  }
}

}  // namespace zq::agents::queryagent
