#include "tools/zq-replay/metrics_replay.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "agents/dbagent/sample_metrics.h"
#include "agents/queryagent/fan_out.h"
#include "core/sync/clock.h"
#include "core/sync/task.h"
#include "tools/zq-replay/event_json.h"
#include "tools/zq-replay/file_replay.h"

namespace zq::tools::replay {

namespace {

using namespace std::chrono_literals;
using core::sync::Clock;
using TimePoint = Clock::TimePoint;

template <class Q>
void WaitEmpty(const Q& q) {
  while (q.size() > 0) std::this_thread::sleep_for(100us);
}

TimePoint SecondOf(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

class Pacer {
 public:
  Pacer(core::sync::ManualClock& clock, agents::dbagent::SampleMetricsIO& io) : clock_(clock), io_(io) {}

  void Forward(const agents::proto::query::QueryEventPtr& ev) {
    const TimePoint ts = ev->Timestamp();
    if (!counting_) {
      counting_ = true;
      current_ = SecondOf(ts);
    }
    while (ts >= current_ + 1s) {
      if (ts - current_ > 120s) {
        Tick(current_ + 1s);
        MinuteTick(current_ + 1s);
        current_ = SecondOf(ts);
        continue;
      }
      Tick(current_ + 1s);
      current_ += 1s;
    }
    if (ts > clock_.Now()) clock_.Advance(ts - clock_.Now());
    io_.events->send(ev);
  }

  // The last second's tick.
  void Finish() {
    if (counting_) Tick(current_ + 1s);
  }

 private:
  void Tick(TimePoint t) {
    WaitEmpty(*io_.events);
    if (t > clock_.Now()) clock_.Advance(t - clock_.Now());
    io_.ticks->send(t);
    WaitEmpty(*io_.ticks);
    if (++ticks_ % 60 == 0) MinuteTick(t);
  }
  void MinuteTick(TimePoint t) {
    io_.minuteTicks->send(t);
    WaitEmpty(*io_.minuteTicks);
  }

  core::sync::ManualClock& clock_;
  agents::dbagent::SampleMetricsIO& io_;
  bool counting_ = false;
  TimePoint current_{};
  uint64_t ticks_ = 0;
};

}  // namespace

absl::Status ReplayMetrics(const std::string& file, const std::string& binds,
                           const agents::proto::mysql::DecoderSettings& decoder,
                           const agents::dbagent::MetricsSettings& settings,
                           const std::function<void(const core::telemetry::Sample&)>& onSample,
                           MetricsReplayStats* stats) {
  auto queue = agents::proto::query::NewQueryEventQueue();
  auto outs = agents::queryagent::FanOut(queue, queue->capacity(), 1, 1);

  core::sync::ManualClock clock(TimePoint{});
  agents::dbagent::SampleMetricsIO io;
  io.events = agents::proto::query::NewQueryEventQueue();
  io.stats = std::make_shared<agents::queryagent::StatsQueue>(400);
  io.ticks = std::make_shared<agents::queryagent::TickQueue>(1);
  io.minuteTicks = std::make_shared<agents::queryagent::TickQueue>(1);
  io.clock = &clock;
  agents::dbagent::MetricsTotals totals;

  // The sampling side is not part of this replay: its output is drained.
  core::sync::Task sampling = core::sync::StartTask("replay-sampling", [out = outs[1]] {
    while (out->recv()) {
    }
  });
  uint64_t events = 0;
  core::sync::Task pacer = core::sync::StartTask("replay-pacer", [&, out = outs[0]] {
    Pacer p(clock, io);
    while (auto ev = out->recv()) {
      ++events;
      p.Forward(*ev);
    }
    p.Finish();
    io.events->close();
  });
  core::sync::Task metrics = core::sync::StartTask("SampleMetrics", [&] {
    agents::dbagent::SampleMetrics(io, settings, totals);
    io.stats->close();
  });
  uint64_t samples = 0;
  core::sync::Task printer = core::sync::StartTask("replay-samples", [&] {
    while (auto s = io.stats->recv()) {
      ++samples;
      onSample(*s);
    }
  });

  ReplayStats rs;
  const absl::Status st = Replay(file, binds, decoder, queue, &rs);
  queue->close();
  sampling.Join();
  pacer.Join();
  metrics.Join();
  printer.Join();
  if (stats != nullptr) *stats = MetricsReplayStats{rs.packets, events, samples};
  return st;
}

void AppendSampleJson(std::string& out, const core::telemetry::Sample& s) {
  std::vector<const core::telemetry::Specimen*> points;
  points.reserve(s.Points.size());
  for (const auto& [name, p] : s.Points) points.push_back(&p);
  std::sort(points.begin(), points.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
  fmt::format_to(std::back_inserter(out), "{{\"ts\": {}, \"host\": {}, \"points\": {{", s.Timestamp.sec, s.Host);
  for (size_t i = 0; i < points.size(); ++i) {
    if (i > 0) out.append(", ");
    AppendJsonString(out, points[i]->Name);
    fmt::format_to(std::back_inserter(out), ": {{\"value\": {}, \"type\": \"{}\"}}", points[i]->Value,
                   static_cast<char>(points[i]->Type));
  }
  out.append("}}");
}

}  // namespace zq::tools::replay
