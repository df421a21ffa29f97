// The query metrics task's own costs, on one core, with pre-built events:
// - Ingest: events spread over 10,000 families, each with 4 comment tags
//   (plus database, user and caller), into QueryMetrics::Add; without a
//   tag queue, with a full one (the tag upload cannot keep up with millions
//   of tags a second, so it is full in steady state) and with one that a
//   reader drains.
// - Flush: with 100,000 live families, the time the per-second tick takes
//   from ingestion (the hand-over of the second's records), and, for the
//   record, the time the sample writer then needs off the ingest path.
// - Memory: heap bytes per family record and per tag record, and the heap
//   after 1 and after 10 minutes of simulated seconds of a steady workload
//   (manual clock), which must not grow.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agents/dbagent/query_metrics.h"
#include "agents/queryagent/fake_event.h"

namespace {

using namespace zq::agents;
using namespace std::chrono_literals;
using dbagent::MetricsSettings;
using dbagent::MetricsTotals;
using dbagent::QueryMetrics;
using dbagent::TagRateWatch;
using queryagent::testing::FakeEvent;

std::vector<std::shared_ptr<FakeEvent>> MakeEvents(int families, int perFamily, int tags) {
  std::vector<std::shared_ptr<FakeEvent>> out;
  for (int k = 0; k < perFamily; ++k) {
    for (int f = 0; f < families; ++f) {
      auto ev = std::make_shared<FakeEvent>();
      ev->queryId = 0x1000000 + static_cast<uint64_t>(f);
      ev->duration = std::chrono::microseconds(50 + (f * 7 + k * 13) % 5000);
      ev->database = absl::StrCat("shop_", f % 10);
      ev->user = absl::StrCat("app", f % 5);
      ev->origin = absl::StrCat("10.0.0.", f % 20, ":5", 1000 + f % 1000);
      ev->verb = "select";
      ev->affectedRows = static_cast<uint64_t>(f % 3);
      static const char* kNames[] = {"app", "route", "team", "svc"};
      static const int kValues[] = {10, 100, 5, 40};
      for (int t = 0; t < tags; ++t) {
        ev->tags.push_back({kNames[t % 4], absl::StrCat("v", f % kValues[t % 4])});
      }
      out.push_back(std::move(ev));
    }
  }
  return out;
}

enum TagQueueMode { kNoQueue, kFullQueue, kDrainedQueue };

void BM_Ingest(benchmark::State& state) {
  const auto mode = static_cast<TagQueueMode>(state.range(0));
  const auto events = MakeEvents(10000, 4, 4);
  MetricsSettings settings;
  MetricsTotals totals;
  TagRateWatch watch(settings, nullptr, nullptr);
  std::shared_ptr<dbagent::QueryTagQueue> tags;
  std::atomic<bool> stop{false};
  std::thread reader;
  if (mode != kNoQueue) tags = std::make_shared<dbagent::QueryTagQueue>(dbagent::kQueryTagQueueSize);
  if (mode == kFullQueue) {
    while (tags->try_send(dbagent::QueryTag{1, "k", "v"})) {
    }
  }
  if (mode == kDrainedQueue) {
    reader = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!tags->recv_for(10ms)) continue;
      }
    });
  }
  QueryMetrics m(settings, totals, zq::core::sync::SystemClock(), tags, &watch);
  size_t i = 0;
  int64_t n = 0;
  for (auto _ : state) {
    m.Add(*events[i]);
    if (++i == events.size()) i = 0;
    // One simulated second every 3 M events, as at the target rate.
    if (++n % 3'000'000 == 0) {
      state.PauseTiming();
      auto snap = m.Tick(zq::core::sync::SystemClock().Now());
      if (snap) {
        auto s = dbagent::WriteSample(*snap, 1);
        benchmark::DoNotOptimize(s);
        m.GiveBack(std::move(snap->sets));
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  stop = true;
  if (reader.joinable()) reader.join();
}
BENCHMARK(BM_Ingest)->Arg(kNoQueue)->Arg(kFullQueue)->Arg(kDrainedQueue)->ArgName("tag_queue_mode");

// The per-second tick with 100,000 live families: the time ingestion
// stops (Tick) and the writer's time (WriteSample), per tick.
void BM_Flush(benchmark::State& state) {
  const auto events = MakeEvents(100000, 1, 4);
  MetricsSettings settings;
  MetricsTotals totals;
  TagRateWatch watch(settings, nullptr, nullptr);
  zq::core::sync::ManualClock clock;
  QueryMetrics m(settings, totals, clock, nullptr, &watch);
  double tickNs = 0, writeNs = 0, maxTickNs = 0;
  size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& ev : events) {
      clock.Advance(100ns);
      m.Add(*ev);
    }
    clock.Advance(1s);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto snap = m.Tick(clock.Now());
    const auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    auto s = dbagent::WriteSample(*snap, 1);
    const auto t2 = std::chrono::steady_clock::now();
    points = s.Points.size();
    m.GiveBack(std::move(snap->sets));
    const double tn = std::chrono::duration<double, std::nano>(t1 - t0).count();
    tickNs += tn;
    maxTickNs = std::max(maxTickNs, tn);
    writeNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    state.ResumeTiming();
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["ingest_stop_us"] = tickNs / it / 1000;
  state.counters["ingest_stop_max_us"] = maxTickNs / 1000;
  state.counters["writer_ms"] = writeNs / it / 1e6;
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_Flush)->Iterations(8)->Unit(benchmark::kMicrosecond);

size_t HeapInUse() {
  malloc_trim(0);
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap per family record (the family alone, no dimensions or tags) and per
// tag record, both generations counted, with latencies in every stream.
void BM_MemoryPerRecord(benchmark::State& state) {
  for (auto _ : state) {
    MetricsSettings settings;
    settings.disableDbMetrics = settings.disableUserMetrics = settings.disableCallerMetrics = true;
    MetricsTotals totals;
    TagRateWatch watch(settings, nullptr, nullptr);
    zq::core::sync::ManualClock clock;
    constexpr int kN = 100000;
    std::vector<std::shared_ptr<FakeEvent>> plain, tagged;
    for (int i = 0; i < kN; ++i) {
      auto ev = std::make_shared<FakeEvent>();
      ev->queryId = static_cast<uint64_t>(i) + 1;
      ev->verb.clear();
      plain.push_back(ev);
      auto tev = std::make_shared<FakeEvent>(*ev);
      tev->queryId = 1;
      tev->tags = {{"request", absl::StrCat("r", i)}};
      tagged.push_back(std::move(tev));
    }
    QueryMetrics m(settings, totals, clock, nullptr, &watch);
    // Add, tick, add again: the heap is taken before the second tick, when
    // the family records are in both generations. (So many tag records in
    // one second are not written, so they are dropped at each tick: they
    // are counted in one generation.)
    auto fill = [&](const std::vector<std::shared_ptr<FakeEvent>>& evs) {
      size_t heap = 0;
      for (int round = 0; round < 2; ++round) {
        for (const auto& ev : evs) {
          clock.Advance(400us);  // every event passes the quantile gate
          m.Add(*ev);
        }
        if (round == 1) heap = HeapInUse();
        auto snap = m.Tick(clock.Now());
        auto s = dbagent::WriteSample(*snap, 1);
        m.GiveBack(std::move(snap->sets));
      }
      return heap;
    };
    const size_t before = HeapInUse();
    const size_t afterFamilies = fill(plain);
    const size_t beforeTags = HeapInUse();
    const size_t afterTags = fill(tagged) - beforeTags + afterFamilies;
    state.counters["bytes_per_family"] = static_cast<double>(afterFamilies - before) / kN;
    state.counters["bytes_per_tag_record"] = static_cast<double>(afterTags - afterFamilies) / kN;
  }
}
BENCHMARK(BM_MemoryPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ten minutes of simulated seconds of one steady workload (10,000
// families, 4 tags each, 40,000 events a second): the heap after the first
// minute and after the tenth.
void BM_SteadyMemory(benchmark::State& state) {
  for (auto _ : state) {
    const auto events = MakeEvents(10000, 4, 4);
    MetricsSettings settings;
    MetricsTotals totals;
    TagRateWatch watch(settings, nullptr, nullptr);
    zq::core::sync::ManualClock clock;
    auto tags = std::make_shared<dbagent::QueryTagQueue>(dbagent::kQueryTagQueueSize);
    QueryMetrics m(settings, totals, clock, tags, &watch);
    size_t minute1 = 0, minute10 = 0;
    for (int sec = 1; sec <= 600; ++sec) {
      for (const auto& ev : events) {
        clock.Advance(20us);
        m.Add(*ev);
      }
      while (tags->try_recv()) {
      }
      clock.Advance(1s);
      auto snap = m.Tick(clock.Now());
      auto s = dbagent::WriteSample(*snap, 1);
      m.GiveBack(std::move(snap->sets));
      if (sec % 60 == 0) m.Minute(clock.Now());
      if (sec == 60) minute1 = HeapInUse();
      if (sec == 600) minute10 = HeapInUse();
    }
    state.counters["heap_minute1_MB"] = static_cast<double>(minute1) / 1e6;
    state.counters["heap_minute10_MB"] = static_cast<double>(minute10) / 1e6;
    state.counters["growth_bytes"] = static_cast<double>(minute10) - static_cast<double>(minute1);
  }
}
BENCHMARK(BM_SteadyMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
