// The capture path parses a connection's endpoint text once per new
// connection (connection hints); the normaliser runs per binding.
#include <benchmark/benchmark.h>

#include "xnet/addr.h"

namespace {

void BM_GetIPandPortV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zq::xnet::getIPandPort("10.20.30.40:33060", false));
}
BENCHMARK(BM_GetIPandPortV4);

void BM_GetIPandPortV6(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zq::xnet::getIPandPort("[2001:db8::17]:3306", false));
}
BENCHMARK(BM_GetIPandPortV6);

void BM_GetBindStr(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zq::xnet::GetBindStr("::ffff:10.0.0.1:3306"));
}
BENCHMARK(BM_GetBindStr);

}  // namespace

BENCHMARK_MAIN();
