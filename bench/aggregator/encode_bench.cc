// Points encoded per second by both wire formats, and the paced sender's
// cost per sample, each with the heap allocations it makes per point
// (counted by the replaced operator new: the buffers are reused, so the
// encoders should show none).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/aggregator/frame_encoding.h"
#include "core/aggregator/paced_sender.h"
#include "core/aggregator/text_encoding.h"
#include "core/sync/clock.h"
#include "tests/alloccount/alloc_count.h"

namespace zq::core::aggregator {
namespace {

// Metric names of the sizes the agent uses (a family id and a suffix).
std::vector<telemetry::Observation> Observations(size_t n) {
  std::vector<telemetry::Observation> obs;
  for (size_t i = 0; i < n; ++i) {
    obs.push_back({12345678, "host.queries.c" + std::to_string(1000000 + i * 7919) + ".tput",
                   i * 1.5 + 0.25, static_cast<uint8_t>(i % 2 ? 'c' : 'g'), ts::Ts(1'700'000'000), 0});
  }
  return obs;
}

void BM_FrameEncode(benchmark::State& state) {
  const std::vector<telemetry::Observation> obs = Observations(4096);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  uint64_t points = 0, bytes = 0;
  const uint64_t allocsBefore = tests::alloccount::Allocations();
  for (auto _ : state) {
    std::span<const telemetry::Observation> rest(obs);
    while (!rest.empty()) {
      EncodedFrame f = encodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(f.bytes.data());
      points += f.entries;
      bytes += f.bytes.size();
      rest = rest.subspan(f.consumed);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(points));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["allocs/point"] =
      static_cast<double>(tests::alloccount::Allocations() - allocsBefore) / static_cast<double>(points);
}
BENCHMARK(BM_FrameEncode)->Arg(kDatagramFrameCapacity)->Arg(kStreamFrameCapacity);

void BM_TextEncode(benchmark::State& state) {
  const std::vector<telemetry::Observation> obs = Observations(4096);
  std::string buf;
  buf.reserve(1016);
  uint64_t points = 0;
  const uint64_t allocsBefore = tests::alloccount::Allocations();
  for (auto _ : state) {
    for (const telemetry::Observation& o : obs) {
      encodeObservation(o.Host, o.Name, o.Type, o.Timestamp, buf, o.Value, o.Rate);
      if (buf.size() >= 508) {
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    points += obs.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(points));
  state.counters["allocs/point"] =
      static_cast<double>(tests::alloccount::Allocations() - allocsBefore) / static_cast<double>(points);
}
BENCHMARK(BM_TextEncode);

// Swallows datagrams.
class NullClient final : public Client {
 public:
  std::string Addr() const override { return "null"; }
  absl::Status Close() override { return absl::OkStatus(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::span<const uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {static_cast<int64_t>(bytes.size()), absl::OkStatus()};
  }
};

// One sample of range(0) points through the paced sender: pended, then
// released by the pace ticks of one second and flushed.
void BM_PacedSenderPerSample(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  telemetry::Sample proto{12345678, ts::Ts(1'700'000'000), {}};
  for (const telemetry::Observation& o : Observations(n)) {
    telemetry::AddPoint(proto, o.Name, o.Value, o.Type);
  }
  sync::ManualClock clock(sync::Clock::TimePoint(std::chrono::seconds(1'700'000'000)));
  NullClient client;
  SenderCounters counters;
  PacedFrameSender pacer(client, counters, clock, "agents.bench.metrics_sent.count");
  uint64_t allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    telemetry::Sample s = proto;  // the producer's copy, not the sender's cost
    const uint64_t before = tests::alloccount::Allocations();
    state.ResumeTiming();
    pacer.OnSample(std::move(s));
    pacer.OnPaceTick();
    pacer.Flush();
    state.PauseTiming();
    allocs += tests::alloccount::Allocations() - before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.counters["allocs/sample"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PacedSenderPerSample)->Arg(100)->Arg(2000);

}  // namespace
}  // namespace zq::core::aggregator

BENCHMARK_MAIN();
