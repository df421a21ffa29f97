// The kit's Mutex beside a plain std::mutex: uncontended, and contended by
// several threads, with no profile running (the cost every caller pays).
#include <benchmark/benchmark.h>

#include <mutex>

#include "core/sync/mutex.h"

namespace zq::core::sync {
namespace {

template <class M>
void BM_Lock(benchmark::State& state) {
  static M mu;
  static int64_t guarded = 0;
  for (auto _ : state) {
    std::lock_guard<M> g(mu);
    ++guarded;
  }
  benchmark::DoNotOptimize(guarded);
  state.SetItemsProcessed(state.iterations());
}
// Single-thread rows first: run after a contended row, a single-thread row
// measures several times slower, whichever the lock.
BENCHMARK_TEMPLATE(BM_Lock, std::mutex)->Threads(1);
BENCHMARK_TEMPLATE(BM_Lock, Mutex)->Threads(1);
BENCHMARK_TEMPLATE(BM_Lock, std::mutex)->Threads(4);
BENCHMARK_TEMPLATE(BM_Lock, Mutex)->Threads(4);

}  // namespace
}  // namespace zq::core::sync
