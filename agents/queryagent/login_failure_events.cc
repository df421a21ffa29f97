/*
 * Counts login events between ticks and sends them as three gauges per tick, zeroing the counts
 * after each; leftovers go out after the loop.
 */
#include "agents/queryagent/login_failure_events.h"

#include <cstdint>
#include <optional>


namespace zq::agents::queryagent {

void SampleLoginFailureEvents(LoginFailureQueue& logins, TickQueue& ticks, StatsQueue& stats,
                              const StatsTaskSettings& settings, core::sync::Event* loginEventsDone) {
  uint64_t blocked = 0, failure = 0, other = 0;
  // Empty until the first tick; the final sample's time is derived from it.
  std::optional<Tick> lastTick;
  auto tell = [&](Tick t) {
    lastTick = t;
    auto sample = NewSample(settings.hostId, t);
    using core::telemetry::kGauge;
    core::telemetry::AddPoint(sample, "host.auth.blocked.tput", static_cast<double>(blocked), kGauge);
    core::telemetry::AddPoint(sample, "host.auth.failure.tput", static_cast<double>(failure), kGauge);
    core::telemetry::AddPoint(sample, "host.auth.other.tput", static_cast<double>(other), kGauge);
    blocked = failure = other = 0;
    Emit(stats, std::move(sample), settings.dryRun);
  };
  // What was counted since the last tick goes out before the task ends.
  auto end = [&] {
    // Skipped when nothing was counted, so a stop right after a tick sends no extra all-zero
    // sample.
    if (blocked + failure + other > 0) tell(LastSampleTime(lastTick));
  };
  const LoopEnd ended = CountAndTellUntilClosed(
      logins, ticks,
      [&](LoginEvent e) {
        switch (static_cast<uint8_t>(e)) {
          case 0: ++blocked; break;
          case 1: ++failure; break;
          default: ++other; break;
        }
      },
      tell);
  end();
  // Fired only after end(), so the last counts are emitted before the event fires.
  if (ended == LoopEnd::kInput && loginEventsDone != nullptr) loginEventsDone->Fire();
}

}  // namespace zq::agents::queryagent
