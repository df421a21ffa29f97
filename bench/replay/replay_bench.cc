// The whole MySQL pipeline (frame decode, reassembly, MySQL walk, digest,
// query id, event, JSON line without text) over a large capture of real
// traffic, beside a plain pcap_loop read of the same file.
//
// The capture comes from tests/mariadb/capture.py --only bench_oltp_ro
// (bench/replay/run.sh makes it); its path is ZQ_BENCH_CAPTURE, by default
// /tmp/zq-bench/bench_oltp_ro.pcap. Counters: events and frames per second,
// and the peak resident set before and after the run (memory must stay flat).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "agents/prof/cpu_profile.h"
#include "agents/proto/query/queue.h"
#include "core/sync/task.h"
#include "tools/zq-replay/drain.h"
#include "tools/zq-replay/event_json.h"
#include "tools/zq-replay/mysql_factory.h"
#include "tools/zq-replay/file_replay.h"

namespace {

using namespace zq;

std::string capturePath() {
  const char* p = std::getenv("ZQ_BENCH_CAPTURE");
  return p ? p : "/tmp/zq-bench/bench_oltp_ro.pcap";
}

// Processor time of the whole process (every thread, signal handlers
// included), in milliseconds.
double processCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double maxRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

void countFrame(u_char* user, const pcap_pkthdr* h, const u_char*) {
  auto* n = reinterpret_cast<uint64_t*>(user);
  n[0]++;
  n[1] += h->caplen;
}

void BM_PcapLoopRead(benchmark::State& state) {
  uint64_t counts[2] = {0, 0};
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(capturePath().c_str(), err);
    if (!p) {
      state.SkipWithError(err);
      return;
    }
    counts[0] = counts[1] = 0;
    pcap_loop(p, 0, countFrame, reinterpret_cast<u_char*>(counts));
    pcap_close(p);
  }
  state.counters["frames"] = double(counts[0]);
  state.counters["frames_per_second"] = benchmark::Counter(double(counts[0]), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PcapLoopRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReplayNoText(benchmark::State& state) {
  const auto settings = tools::replay::ReplayDecoderSettings(2048);
  uint64_t events = 0, frames = 0;
  const double rssBefore = maxRssMiB();
  const double cpuBefore = processCpuMs();
  for (auto _ : state) {
    auto queue = agents::proto::query::NewQueryEventQueue();
    uint64_t n = 0;
    size_t bytes = 0;
    auto consumer = core::sync::StartTask("bench-consumer", [&] {
      std::string out;
      tools::replay::Drain(*queue, [&](const agents::proto::query::QueryEvent& ev) {
        out.clear();
        tools::replay::AppendEventJson(out, ev, false);
        bytes += out.size();
        ++n;
      });
    });
    tools::replay::ReplayStats st;
    auto status = tools::replay::Replay(capturePath(), "127.0.0.1:3306", settings, queue, &st);
    queue->close();
    consumer.Join();
    if (!status.ok()) {
      state.SkipWithError(std::string(status.message()).c_str());
      return;
    }
    benchmark::DoNotOptimize(bytes);
    events = n;
    frames = st.packets;
  }
  state.counters["events"] = double(events);
  state.counters["frames"] = double(frames);
  state.counters["events_per_second"] = benchmark::Counter(double(events), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["process_cpu_ms_per_run"] = (processCpuMs() - cpuBefore) / double(state.iterations());
  state.counters["max_rss_mib_before"] = rssBefore;
  state.counters["max_rss_mib_after"] = maxRssMiB();
}
BENCHMARK(BM_ReplayNoText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same run with the processor profiler sampling (the "cpu" profile
// task): the capture path may be at most 5% slower than above.
void BM_ReplayNoTextCpuProfiled(benchmark::State& state) {
  if (absl::Status s = agents::prof::StartCpuProfile(); !s.ok()) {
    state.SkipWithError(std::string(s.message()).c_str());
    return;
  }
  BM_ReplayNoText(state);
  auto profile = agents::prof::StopCpuProfile();
  state.counters["profile_bytes"] = profile.ok() ? double(profile->size()) : -1;
}
BENCHMARK(BM_ReplayNoTextCpuProfiled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
