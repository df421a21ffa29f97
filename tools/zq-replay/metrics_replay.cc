#include "tools/zq-replay/metrics_replay.h"

#include <fmt/format.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "agents/dbagent/sample_metrics.h"
#include "agents/proto/mysql/sink/query_event.h"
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

// The second of the capture's first packet: the replay's clock starts there,
// as the agent's clock runs before the first packet it captures, so what
// the metrics task starts at its own start (the tag-rate detector's first
// bucket, the quantile gate) starts at the capture's start. The epoch when
// the file has no packet or cannot be read (Replay then reports why).
TimePoint FirstPacketSecond(const std::string& file) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  if (p == nullptr) return TimePoint{};
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  TimePoint first{};
  if (pcap_next_ex(p, &header, &data) == 1) first = TimePoint{std::chrono::seconds(header->ts.tv_sec)};
  pcap_close(p);
  return first;
}

// The metrics task reads the clock while it starts and while it handles a
// tick (whether the tag-rate detector is primed, a new detector's start).
// The pacer moves the clock only when the task is known to be past those
// reads: it takes one item at a time, so once it has taken anything sent
// after a tick, that tick is done. Where nothing else follows a tick (or
// before the first event), a fence does: an event the task ignores whole
// (blacklisted), taken before the clock moves on.
class Pacer {
 public:
  Pacer(core::sync::ManualClock& clock, agents::dbagent::SampleMetricsIO& io) : clock_(clock), io_(io) {
    auto fence = std::make_shared<agents::proto::mysql::QueryEvent>();
    fence->blacklist = true;
    fence_ = std::move(fence);
  }

  void Forward(const agents::proto::query::QueryEventPtr& ev) {
    const TimePoint ts = ev->Timestamp();
    if (!counting_) {
      counting_ = true;
      current_ = SecondOf(ts);
      Fence();  // the task has started: its start read the capture's first second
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
    tickUnconfirmed_ = false;
  }

  // The last second's tick.
  void Finish() {
    if (counting_) Tick(current_ + 1s);
  }

 private:
  void Tick(TimePoint t) {
    if (tickUnconfirmed_) Fence();
    WaitEmpty(*io_.events);
    if (t > clock_.Now()) clock_.Advance(t - clock_.Now());
    io_.ticks->send(t);
    WaitEmpty(*io_.ticks);
    tickUnconfirmed_ = true;
    if (++ticks_ % 60 == 0) MinuteTick(t);
  }
  void MinuteTick(TimePoint t) {
    io_.minuteTicks->send(t);
    WaitEmpty(*io_.minuteTicks);
    tickUnconfirmed_ = false;
  }
  // Returns once the metrics task has taken the fence, and so is done with
  // whatever it took before.
  void Fence() {
    io_.events->send(fence_);
    WaitEmpty(*io_.events);
    tickUnconfirmed_ = false;
  }

  core::sync::ManualClock& clock_;
  agents::dbagent::SampleMetricsIO& io_;
  bool counting_ = false;
  TimePoint current_{};
  uint64_t ticks_ = 0;
  // A tick was taken and nothing has been taken since.
  bool tickUnconfirmed_ = false;
  agents::proto::query::QueryEventPtr fence_;
};

}  // namespace

absl::Status ReplayMetrics(const std::string& file, const std::string& binds,
                           const agents::proto::mysql::DecoderSettings& decoder,
                           const agents::dbagent::MetricsSettings& metricsSettings,
                           const std::function<void(const core::telemetry::Sample&)>& onSample,
                           MetricsReplayStats* stats) {
  auto queue = agents::proto::query::NewQueryEventQueue();
  auto outs = agents::queryagent::FanOut(queue, queue->capacity(), 1, 1);

  // Events are taken far faster than they were captured: the quantile gate
  // goes by their capture times, so every run picks the same latencies.
  agents::dbagent::MetricsSettings settings = metricsSettings;
  settings.quantileGateOnCaptureTime = true;
  core::sync::ManualClock clock(FirstPacketSecond(file));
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
