#include "agents/dbagent/sample_metrics.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "agents/dbagent/query_metrics.h"
#include "agents/dbstatus/dbstatus.h"
#include "core/sync/chan.h"
#include "core/sync/select.h"
#include "core/sync/task.h"

namespace zq::agents::dbagent {

namespace {

// Events taken per wake-up before the tick queues are looked at again.
constexpr size_t kEventBatch = 256;

// The writer's side: formats each snapshot, sends it, records the
// checkpoint, and hands the records back.
class SampleWriter {
 public:
  SampleWriter(const SampleMetricsIO& io, const MetricsSettings& settings, const core::sync::Clock& clock)
      : io_(io), multiplier_(settings.multiplier), clock_(clock) {
    task_ = core::sync::StartTask("SampleMetricsOut", [this] { Run(); });
  }
  ~SampleWriter() {
    snapshots_.close();
    task_.Join();
  }

  // Waits while the previous snapshot is being written.
  void Write(MetricsSnapshot snap) { snapshots_.send(std::move(snap)); }

  // The generation handed back, waiting for it; rethrows a writer fault.
  std::unique_ptr<RecordSets> TakeBack() {
    auto sets = returned_.recv();
    if (failed_.IsSet()) std::rethrow_exception(fault_);
    return sets ? std::move(*sets) : nullptr;
  }

 private:
  void Run() {
    try {
      while (auto snap = snapshots_.recv()) {
        core::telemetry::Sample s = WriteSample(*snap, multiplier_);
        const bool sent = io_.stats->send(std::move(s));
        returned_.send(std::move(snap->sets));
        if (!sent) continue;
        dbstatus::SetCheckPoint(clock_);
        if (io_.checkinOk) io_.checkinOk();
      }
    } catch (...) {
      fault_ = std::current_exception();
      failed_.Fire();
    }
    returned_.close();
  }

  const SampleMetricsIO& io_;
  const uint64_t multiplier_;
  const core::sync::Clock& clock_;
  core::sync::Chan<MetricsSnapshot> snapshots_{0};
  core::sync::Chan<std::unique_ptr<RecordSets>> returned_{1};
  std::exception_ptr fault_;  // written before failed_ fires
  core::sync::Event failed_;
  core::sync::Task task_;
};

}  // namespace

void SampleMetrics(const SampleMetricsIO& io, const MetricsSettings& settings, MetricsTotals& totals) {
  const core::sync::Clock& clock = io.clock != nullptr ? *io.clock : core::sync::SystemClock();
  std::optional<TagRateWatch> ownWatch;
  TagRateWatch* watch = io.watch;
  if (watch == nullptr) watch = &ownWatch.emplace(settings, io.block, io.poster, clock);
  QueryMetrics metrics(settings, totals, clock, io.tags, watch);
  SampleWriter writer(io, settings, clock);

  bool done = false;
  bool readEvents = true;
  // Events added since the last tick. When the event queue ends they still
  // go out: on the next tick, or, when the ticks end first, in one last
  // sample for the second that tick would have closed.
  uint64_t untold = 0;
  std::optional<core::sync::Clock::TimePoint> lastTick;
  auto tick = [&](core::sync::Clock::TimePoint t) {
    if (!metrics.SpareReady()) {
      auto back = writer.TakeBack();
      if (!back) return false;
      metrics.GiveBack(std::move(back));
    }
    untold = 0;
    lastTick = t;
    if (auto snap = metrics.Tick(t)) writer.Write(std::move(*snap));
    return true;
  };
  std::vector<proto::query::QueryEventPtr> batch;
  batch.reserve(kEventBatch);
  auto addBatch = [&] {
    metrics.AddBatch(batch);
    untold += batch.size();
    batch.clear();
  };
  auto take = [&](size_t most) {
    while (most > 0) {
      const size_t n = io.events->try_recv_many(batch, std::min(most, kEventBatch));
      if (n == 0) break;
      most -= n;
      addBatch();
    }
  };
  auto onEvent = [&](std::optional<proto::query::QueryEventPtr> ev) {
    if (!ev) {
      readEvents = false;
      if (!settings.dryRun && untold == 0) done = true;
      return;
    }
    batch.push_back(std::move(*ev));
    io.events->try_recv_many(batch, kEventBatch - 1);
    addBatch();
  };
  auto onTick = [&](std::optional<core::sync::Clock::TimePoint> t) {
    done = true;
    if (!t) {
      // The stop: what the event queue already holds is told too (the stop
      // closes it, with its last events, before the ticks end).
      if (readEvents) take(io.events->capacity());
      if (untold > 0) {
        const auto next = lastTick ? *lastTick + std::chrono::seconds(1)
                                   : std::chrono::ceil<std::chrono::seconds>(clock.Now());
        tick(next);
      }
      return;
    }
    if (!tick(*t)) return;
    done = !readEvents && !settings.dryRun;
  };
  bool readMinutes = true;
  auto onMinute = [&](std::optional<core::sync::Clock::TimePoint> t) {
    if (t) {
      metrics.Minute(*t);
    } else {
      readMinutes = false;
    }
  };
  while (!done) {
    core::sync::Select sel;
    sel.Recv(*io.ticks, onTick);
    if (readMinutes) sel.Recv(*io.minuteTicks, onMinute);
    if (readEvents) sel.Recv(*io.events, onEvent);
    // The events' tags wait for the tag queue until nothing else is
    // ready: the tag task is then woken once for all of them.
    if (metrics.TagsWaiting()) {
      if (sel.Try() != core::sync::Select::kTimeout) continue;
      metrics.FlushTags();
    }
    sel.Wait();
  }
  metrics.FlushTags();
}

}  // namespace zq::agents::dbagent
