// Hand-over throughput of Chan between two threads, one item at a time,
// for several capacities (0 is the rendezvous), the same taken in batches
// by the receiver, and through Select on the receiving side.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "core/sync/chan.h"
#include "core/sync/event.h"
#include "core/sync/select.h"

namespace zq::core::sync {
namespace {

void BM_ChanHandOver(benchmark::State& state) {
  Chan<uint64_t> ch(static_cast<size_t>(state.range(0)));
  const int64_t n = state.max_iterations;
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) ch.send(static_cast<uint64_t>(i));
  });
  for (auto _ : state) {
    auto v = ch.recv();
    benchmark::DoNotOptimize(v);
  }
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanHandOver)->Arg(0)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// The same hand-over with the receiver taking whatever is queued in one
// go (recv_many), as a batch consumer does.
void BM_ChanBatchHandOver(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  Chan<uint64_t> ch(capacity);
  const int64_t n = state.max_iterations;
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) ch.send(static_cast<uint64_t>(i));
    ch.close();
  });
  std::vector<uint64_t> batch;
  batch.reserve(capacity);
  int64_t left = 0;
  for (auto _ : state) {
    // One item per iteration: a batch is taken when the last one is spent.
    if (left == 0) {
      batch.clear();
      left = static_cast<int64_t>(ch.recv_many(batch, capacity));
    }
    benchmark::DoNotOptimize(batch[static_cast<size_t>(--left)]);
  }
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanBatchHandOver)->Arg(64)->Arg(1024)->UseRealTime();

void BM_SelectHandOver(benchmark::State& state) {
  Chan<uint64_t> ch(static_cast<size_t>(state.range(0)));
  Event stop;
  const int64_t n = state.max_iterations;
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) ch.send(static_cast<uint64_t>(i));
  });
  uint64_t sum = 0;
  for (auto _ : state) {
    Select().Recv(ch, [&](std::optional<uint64_t> v) { sum += *v; }).On(stop, [] {}).Wait();
  }
  benchmark::DoNotOptimize(sum);
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectHandOver)->Arg(1024)->UseRealTime();

// One thread, no contention: the floor cost of a send plus a receive.
void BM_ChanUncontended(benchmark::State& state) {
  Chan<uint64_t> ch(1024);
  uint64_t i = 0;
  for (auto _ : state) {
    ch.try_send(i++);
    auto v = ch.try_recv();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanUncontended);

// The same through the blocking calls, which never block here: what the
// wait-profile hook costs a send and a receive while no profile runs.
void BM_ChanSendRecvUncontended(benchmark::State& state) {
  Chan<uint64_t> ch(1024);
  uint64_t i = 0;
  for (auto _ : state) {
    ch.send(i++);
    auto v = ch.recv();
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanSendRecvUncontended);

}  // namespace
}  // namespace zq::core::sync

BENCHMARK_MAIN();
