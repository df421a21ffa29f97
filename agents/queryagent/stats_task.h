// What every statistics task of the agent shares: the queues it reads and
// writes, the settings it is started with, and the one way a finished
// sample leaves it.
//
// Contract: a statistics task builds one Sample per tick, stamped with the
// host id and the tick's time, and hands it to the metric-sample queue with
// a blocking send (back-pressure: a full queue holds the task). In dry-run
// mode the sample is built and dropped. A task returns when a queue it reads
// is closed; what it counted since its last tick then goes out in one last
// sample (LastSampleTime), so nothing counted before the stop is lost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/sync/chan.h"
#include "core/sync/clock.h"
#include "core/sync/select.h"
#include "core/telemetry/sample.h"
#include "core/varadede/ticker.h"

namespace zq::agents::queryagent {

using StatsQueue = core::sync::Chan<core::telemetry::Sample>;
using TickQueue = core::varadede::TickChan;
using core::varadede::Tick;

// The agent-type component of the agent's own metric names.
inline constexpr std::string_view kAgentType = "zq_mysql_query";

// "agents.zq_mysql_query." + suffix.
std::string AgentMetric(std::string_view suffix);

struct StatsTaskSettings {
  uint64_t hostId = 0;
  bool dryRun = false;
};

// A sample for `tick`, stamped with the host id and the tick's Unix second.
core::telemetry::Sample NewSample(uint64_t hostId, Tick tick);

// The stamp of a task's last sample when an input closes before the tick
// that would have told what it holds: one second after the last tick it
// took, or the next whole second of `clock` when it took none.
Tick LastSampleTime(const std::optional<Tick>& lastTick, const core::sync::Clock& clock = core::sync::SystemClock());

// Sends the sample (blocking) unless in dry-run mode. False when the queue
// was closed before it took the sample.
bool Emit(StatsQueue& stats, core::telemetry::Sample sample, bool dryRun);

// Which queue ended a counting loop.
enum class LoopEnd { kInput, kTicks };

// The loop of a task that counts what an input brings and tells it at each
// tick: every item of `input` goes to `count`, every tick to `tell`, until
// either queue is closed. The caller then sends what is still untold.
template <class T, class Count, class Tell>
LoopEnd CountAndTellUntilClosed(core::sync::Chan<T>& input, TickQueue& ticks, Count&& count, Tell&& tell) {
  std::optional<LoopEnd> end;
  while (!end) {
    core::sync::Select()
        .Recv(input,
              [&](std::optional<T> item) {
                if (item) {
                  count(*item);
                } else {
                  end = LoopEnd::kInput;
                }
              })
        .Recv(ticks,
              [&](std::optional<Tick> t) {
                if (t) {
                  tell(*t);
                } else {
                  end = LoopEnd::kTicks;
                }
              })
        .Wait();
  }
  return *end;
}

}  // namespace zq::agents::queryagent
