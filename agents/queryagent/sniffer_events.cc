#include "agents/queryagent/sniffer_events.h"

#include <optional>
#include <string>


namespace zq::agents::queryagent {

namespace {

constexpr const char* kCodeSuffix[10] = {
    nullptr,          ".open.syn.tput",     ".open.nosyn.tput", ".open.hint.tput",     ".close.fin.tput",
    ".close.rst.tput", ".close.lru.tput",   ".close.hint.tput", ".close.decoder.tput", ".encrypted.tput",
};

}  // namespace

uint64_t SnifferEventTotals::Tracked() const {
  const uint64_t opened = byCode[1] + byCode[2] + byCode[3];
  const uint64_t closed = byCode[4] + byCode[5] + byCode[6] + byCode[7] + byCode[8];
  return opened >= closed ? opened - closed : 0;
}

void AddSnifferEventPoints(core::telemetry::Sample& sample, const SnifferEventTotals& totals) {
  const std::string prefix = AgentMetric("connections");
  for (int code = 1; code <= 9; ++code) {
    core::telemetry::AddPoint(sample, prefix + kCodeSuffix[code], static_cast<double>(totals.byCode[code]),
                              core::telemetry::kRunningTotal);
  }
  core::telemetry::AddPoint(sample, prefix + ".tracked.count", static_cast<double>(totals.Tracked()),
                            core::telemetry::kGauge);
}

void SampleSnifferEvents(ConnectionEventQueue& events, TickQueue& ticks, StatsQueue& stats,
                         const StatsTaskSettings& settings, SnifferEventTotals& totals) {
  // Events counted since the last sample: when an input closes before the
  // next tick they still go out, in one last sample.
  uint64_t untold = 0;
  std::optional<Tick> lastTick;
  auto tell = [&](Tick t) {
    untold = 0;
    lastTick = t;
    auto sample = NewSample(settings.hostId, t);
    AddSnifferEventPoints(sample, totals);
    Emit(stats, std::move(sample), settings.dryRun);
  };
  auto end = [&] {
    if (untold > 0) tell(LastSampleTime(lastTick));
  };
  auto count = [&](ConnectionState s) {
    const auto code = static_cast<uint8_t>(s);
    if (code >= 1 && code <= 9) {
      ++totals.byCode[code];
      ++untold;
    }
  };
  if (CountAndTellUntilClosed(events, ticks, count, tell) == LoopEnd::kTicks) {
    // The stop: what the input already holds is told too (the stop closes
    // it before the ticks end).
    for (size_t n = events.capacity(); n > 0; --n) {
      auto s = events.try_recv();
      if (!s) break;
      count(*s);
    }
  }
  end();
}

}  // namespace zq::agents::queryagent
