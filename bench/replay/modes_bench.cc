// The capture modes over a large capture of real traffic: sync mode (every
// connection decoded on the capture task) beside async mode with worker
// pools of 1, 2 and 4 threads, events per second printed for each.
//
// Each figure is the best of ZQ_BENCH_RUNS runs (default 3), wall time.
// The capture is ZQ_BENCH_CAPTURE, or the first argument, by default
// /tmp/zq-bench/bench_oltp_ro.pcap (made by replay_bench on first use, or
// tests/mariadb/capture.py --only bench_oltp_ro). The server binding is
// taken from the capture itself.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/proto/query/queue.h"
#include "bench/replay/binding.h"
#include "core/sync/strand.h"
#include "core/sync/task.h"
#include "tools/zq-replay/drain.h"
#include "tools/zq-replay/file_replay.h"
#include "tools/zq-replay/mysql_factory.h"

namespace {

using namespace zq;
using Clock = std::chrono::steady_clock;
using agents::proto::tcp::sniffer::CapSyncMode;

struct Run {
  double seconds = 1e30;
  uint64_t events = 0;
};

bool replay(const std::string& path, const std::string& binding, const tools::replay::ReplayMode& mode, Run* out) {
  auto queue = agents::proto::query::NewQueryEventQueue();
  uint64_t events = 0;
  const auto start = Clock::now();
  auto consumer = core::sync::StartTask("bench-consumer", [&] {
    tools::replay::Drain(*queue, [&](const agents::proto::query::QueryEvent&) { ++events; });
  });
  tools::replay::ReplayStats st;
  const auto status =
      tools::replay::Replay(path, binding, tools::replay::ReplayDecoderSettings(2048), queue, &st, mode);
  queue->close();
  consumer.Join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status.ok()) {
    std::fprintf(stderr, "modes_bench: %s\n", std::string(status.message()).c_str());
    return false;
  }
  if (secs < out->seconds) *out = Run{secs, events};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "/tmp/zq-bench/bench_oltp_ro.pcap";
  if (const char* env = std::getenv("ZQ_BENCH_CAPTURE"); env && *env) path = env;
  if (argc > 1) path = argv[1];
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0) {
    std::fprintf(stderr, "modes_bench: no capture %s (replay_bench makes it)\n", path.c_str());
    return 1;
  }
  const auto binding = bench::replay::BindingFromCapture(path);
  if (!binding.ok()) {
    std::fprintf(stderr, "modes_bench: %s\n", std::string(binding.status().message()).c_str());
    return 1;
  }
  const char* v = std::getenv("ZQ_BENCH_RUNS");
  const int runs = std::clamp(v ? std::atoi(v) : 3, 1, 100);
  std::printf("capture   %s (%.1f MB), binding %s, best of %d runs\n", path.c_str(), sb.st_size / 1e6,
              binding->c_str(), runs);

  Run sync;
  for (int i = 0; i < runs; ++i) {
    if (!replay(path, *binding, {CapSyncMode::kSync, nullptr}, &sync)) return 1;
  }
  std::printf("sync              %8.3f s  %llu events  %10.0f events/s\n", sync.seconds,
              static_cast<unsigned long long>(sync.events), sync.events / sync.seconds);
  for (size_t threads : {1, 2, 4}) {
    core::sync::StrandPool pool(threads, "bench-workers");
    Run async;
    for (int i = 0; i < runs; ++i) {
      if (!replay(path, *binding, {CapSyncMode::kAsync, &pool}, &async)) return 1;
    }
    std::printf("async, %zu thread%s  %8.3f s  %llu events  %10.0f events/s  (%.2fx sync)\n", threads,
                threads == 1 ? " " : "s", async.seconds, static_cast<unsigned long long>(async.events),
                async.events / async.seconds, sync.seconds / async.seconds);
    if (async.events != sync.events) {
      std::fprintf(stderr, "modes_bench: async gave %llu events, sync %llu\n",
                   static_cast<unsigned long long>(async.events), static_cast<unsigned long long>(sync.events));
      return 1;
    }
  }
  return 0;
}
