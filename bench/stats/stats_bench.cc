// Costs of the statistics core on the metrics path: one latency into a
// family record, one sketch update, one tag pair into the tag-rate
// detector, the memory of 100,000 family records of which 1% saw
// latencies, and what making a sketch costs at start-up (the tag task's
// sketch holds max-tag-slots keys, 1,000,000 by default): its time and the
// memory it makes resident before any key arrives.
//
//   build/release/bin/stats_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "agents/dbagent/family_stats.h"
#include "agents/queryagent/tagrate/detector.h"
#include "core/stats/sketch/lastseen32p.h"
#include "core/stats/sketch/set.h"
#include "core/stats/sketch/setbyte.h"

namespace {

using zq::agents::dbagent::familyStats;

std::vector<double> Latencies(size_t n) {
  std::mt19937_64 rng(1);
  std::lognormal_distribution<double> d(13.0, 1.2);
  std::vector<double> v(n);
  for (auto& x : v) x = std::floor(d(rng));
  return v;
}

// One latency into one family, as the metrics task does for an event that
// passes the insertion gate: count, duration sum and the quantile stream,
// amortised over the merges and compressions of the stream. Every
// `perSecond` events the record is flushed as on a tick (p99 queried,
// record cleared); that cost is counted too. 0: never flushed.
void BM_FamilyLatencyInsert(benchmark::State& state) {
  const auto perSecond = static_cast<size_t>(state.range(0));
  auto lat = Latencies(1 << 16);
  familyStats s;
  size_t i = 0, inSecond = 0;
  double sink = 0;
  for (auto _ : state) {
    double v = lat[i++ & 0xffff];
    s.Count += 1;
    s.Duration += static_cast<int64_t>(v);
    s.Quantiles.Insert(v);
    if (++inSecond == perSecond) {
      sink += s.Quantiles.Query(0.99);
      s.reset();
      inSecond = 0;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FamilyLatencyInsert)->Arg(0)->Arg(10)->Arg(1000)->Arg(3000);

std::vector<uint64_t> Keys(size_t n) {
  std::mt19937_64 rng(2);
  std::vector<uint64_t> v(n);
  for (auto& k : v) k = rng();
  return v;
}

void BM_SetSketchUpdate(benchmark::State& state) {
  zq::core::stats::sketch::set::Sketch s(state.range(0));
  auto keys = Keys(1 << 16);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.Update(keys[i++ & 0xffff]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetSketchUpdate)->Arg(128)->Arg(7500)->Arg(1'000'000);

// Bytes of [p, p + bytes) the process has in memory.
size_t ResidentBytes(const void* p, size_t bytes) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + bytes;
  std::vector<unsigned char> in((end - start + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(start), end - start, in.data()) != 0) return 0;
  size_t resident = 0;
  for (unsigned char v : in) resident += (v & 1) * page;
  return resident;
}

void BM_SetSketchMake(benchmark::State& state) {
  size_t resident = 0, block = 0;
  for (auto _ : state) {
    zq::core::stats::sketch::set::Sketch s(state.range(0));
    benchmark::DoNotOptimize(&s);
    state.PauseTiming();
    block = s.rows().HeapBytes();
    resident = ResidentBytes(s.rows().data(), block);
    state.ResumeTiming();
  }
  state.counters["block_KiB"] = static_cast<double>(block / 1024);
  state.counters["resident_KiB"] = static_cast<double>(resident / 1024);
}
BENCHMARK(BM_SetSketchMake)->Arg(7500)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_SetByteUpdate(benchmark::State& state) {
  zq::core::stats::sketch::set::Sketch s(1'000'000);
  std::vector<std::string> texts;
  for (int i = 0; i < 4096; ++i) texts.push_back("db=orders_shard_" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(zq::core::stats::sketch::setbyte::Update(s, texts[i++ & 4095]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetByteUpdate);

void BM_LastSeen32pUpdate(benchmark::State& state) {
  zq::core::stats::sketch::lastseen32p::Sketch s(state.range(0));
  auto keys = Keys(1 << 16);
  size_t i = 0;
  uint32_t now = 1'700'000'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.LookupAndUpdate(keys[i & 0xffff], now + static_cast<uint32_t>(i >> 10)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LastSeen32pUpdate)->Arg(7500)->Arg(1'000'000);

void BM_TagRateAddTag(benchmark::State& state) {
  zq::agents::queryagent::tagrate::Detector d(7500, 60, 10);
  std::vector<std::string> values;
  for (int i = 0; i < 4096; ++i) values.push_back(absl::StrCat("v", i * 7919));
  size_t i = 0;
  uint32_t now = 1'700'000'000;
  for (auto _ : state) {
    d.AddTag("app", values[i & 4095], now + static_cast<uint32_t>(i >> 12));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagRateAddTag);

size_t HeapInUse() { return mallinfo2().uordblks; }

// 100,000 family records in a hash map (as the metrics task keeps them),
// 1% of which record 3000 latencies (the most the insertion gate lets
// through in a second) and are flushed once; reported in bytes.
void BM_FamilyMemory(benchmark::State& state) {
  const size_t families = 100'000;
  const size_t active = families / 100;
  auto lat = Latencies(3000);
  for (auto _ : state) {
    size_t before = HeapInUse();
    auto* set = new std::unordered_map<uint64_t, familyStats>();
    set->reserve(families);
    for (uint64_t id = 0; id < families; ++id) (*set)[id * 0x9E3779B97F4A7C15ULL];
    size_t idle = HeapInUse();
    size_t n = 0;
    for (auto& [id, s] : *set) {
      if (n++ % 100 != 0) continue;
      for (double v : lat) s.Quantiles.Insert(v);
      s.Quantiles.Query(0.99);
    }
    size_t busy = HeapInUse();
    state.counters["families"] = static_cast<double>(families);
    state.counters["bytes_per_idle_family"] = static_cast<double>(idle - before) / families;
    state.counters["bytes_per_active_family_extra"] = static_cast<double>(busy - idle) / active;
    state.counters["total_MiB"] = static_cast<double>(busy - before) / (1 << 20);
    state.counters["sizeof_familyStats"] = sizeof(familyStats);
    delete set;
  }
}
BENCHMARK(BM_FamilyMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
