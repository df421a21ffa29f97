// The whole MySQL pipeline over a large capture of real traffic, beside a
// plain libpcap read of the same file, printed in one run:
//
//   raw read      pcap_loop with an empty callback (the floor), once on
//                 a file libpcap opens itself and once through a stream
//                 with the buffer the agent gives it
//   replay        frame decode, reassembly, MySQL walk, digest, query id,
//                 event, and a consumer task writing each event as a JSON
//                 line, once without and once with the statement texts
//   ratio         replay time / raw read time
//   decoder       processor time of the decoding thread alone (the
//                 consumer's JSON lines left out)
//   cpu profiler  the replay without texts again while the processor
//                 profiler samples (the "cpu" profile task), and how much
//                 slower it is than without (wall and processor time)
//   agent         the agent itself on the same file (a child process
//                 beside a real aggregator listener): its processor time
//                 and ratio, and the medians of the raw read, the replay
//                 and the agent over the rounds
//   events/s, and the peak resident set before and after the replays
//
// Each figure is the best of ZQ_BENCH_RUNS rounds (default 3), every round
// timing the raw reads and then the replays, after one untimed read that
// puts the file in the page cache: wall time,
// and beside it the CPU time of the process (both threads), which a busy
// machine disturbs less.
// The capture is ZQ_BENCH_CAPTURE, or the first argument, by default
// /tmp/zq-bench/bench_oltp_ro.pcap; when it does not exist it is made with
// tests/mariadb/capture.py --only bench_oltp_ro (sysbench OLTP read-only
// against a private MariaDB; needs root; ZQ_BENCH_SECONDS sets how long
// sysbench runs). The server binding is taken from the capture itself.
// Run it on one idle core (bench/replay/run.sh) for comparable figures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/prof/cpu_profile.h"
#include "agents/proto/pcap/pcap.h"
#include "bench/replay/agent_run.h"
#include "bench/replay/binding.h"
#include "bench/replay/harness.h"

namespace {

using namespace zq;
using bench::replay::MaxRssMiB;
using bench::replay::RawRun;
using bench::replay::ReplayRun;

using bench::replay::RawRead;
using bench::replay::Replay;

// The buffer the agent gives the stream it opens a capture file with.
const size_t kStreamBuffer = agents::proto::pcap::kFileReadBuffer;

int runs() {
  const char* v = std::getenv("ZQ_BENCH_RUNS");
  const int n = v ? std::atoi(v) : 3;
  return std::clamp(n, 1, 100);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = bench::replay::CapturePath(argc, argv, "replay_bench");
  if (path.empty()) return 1;
  const auto binding = bench::replay::BindingFromCapture(path);
  if (!binding.ok()) {
    std::fprintf(stderr, "replay_bench: %s\n", std::string(binding.status().message()).c_str());
    return 1;
  }
  const int n = runs();
  std::printf("capture        %s (%.1f MB), binding %s, best of %d runs\n", path.c_str(),
              double(bench::replay::FileSize(path)) / 1e6, binding->c_str(), n);

  RawRun raw{1e30, 1e30, 0}, rawStream{1e30, 1e30, 0};
  ReplayRun plain{1e30, 1e30}, text{1e30, 1e30}, profiled{1e30, 1e30};
  size_t profileBytes = 0;
  bench::replay::AgentRun agent{1e30, 1e30};
  std::vector<double> rawCpus, plainCpus, agentCpus;
  const std::string binDir = bench::replay::OwnDir();
  // One untimed read first, so that every timed pass, the first raw read
  // included, finds the file in the page cache.
  {
    RawRun warm;
    if (!RawRead(path, kStreamBuffer, &warm)) return 1;
  }
  const double rssBefore = MaxRssMiB();
  // Each round times the raw reads and the replays one after the other, so
  // that a ratio compares passes made under the same load of the machine.
  for (int i = 0; i < n; ++i) {
    for (RawRun* best : {&raw, &rawStream}) {
      RawRun r;
      if (!RawRead(path, best == &raw ? 0 : kStreamBuffer, &r)) return 1;
      if (best == &raw) rawCpus.push_back(r.cpu);
      const double cpu = std::min(best->cpu, r.cpu);
      if (r.seconds < best->seconds) *best = r;
      best->cpu = cpu;
    }
    ReplayRun a, b;
    if (!Replay(path, *binding, false, &a) || !Replay(path, *binding, true, &b)) return 1;
    plainCpus.push_back(a.cpu);
    const double cpuA = std::min(plain.cpu, a.cpu), cpuB = std::min(text.cpu, b.cpu);
    const double decA = std::min(i == 0 ? 1e30 : plain.decoderCpu, a.decoderCpu);
    const double decB = std::min(i == 0 ? 1e30 : text.decoderCpu, b.decoderCpu);
    if (a.seconds < plain.seconds) plain = a;
    if (b.seconds < text.seconds) text = b;
    plain.cpu = cpuA;
    text.cpu = cpuB;
    plain.decoderCpu = decA;
    text.decoderCpu = decB;
    ReplayRun c;
    if (absl::Status s = agents::prof::StartCpuProfile(); !s.ok()) {
      std::fprintf(stderr, "replay_bench: %s\n", std::string(s.message()).c_str());
      return 1;
    }
    const bool ok = Replay(path, *binding, false, &c);
    auto profile = agents::prof::StopCpuProfile();
    if (!ok || !profile.ok()) return 1;
    profileBytes = profile->size();
    profiled.seconds = std::min(profiled.seconds, c.seconds);
    profiled.cpu = std::min(profiled.cpu, c.cpu);
    bench::replay::AgentRun g;
    if (!bench::replay::RunAgentOnFile(binDir, path, *binding, &g)) return 1;
    agentCpus.push_back(g.cpu);
    if (g.seconds < agent.seconds) agent.seconds = g.seconds;
    agent.cpu = std::min(agent.cpu, g.cpu);
    agent.maxRssMiB = g.maxRssMiB;
    agent.pointLines = g.pointLines;
  }
  const double rssAfter = MaxRssMiB();
  if (plain.events != text.events) {
    std::fprintf(stderr, "replay_bench: %llu events without texts but %llu with them\n",
                 static_cast<unsigned long long>(plain.events), static_cast<unsigned long long>(text.events));
    return 1;
  }
  std::printf("               wall       ratio   cpu        ratio\n");
  std::printf("raw read       %7.3f s           %7.3f s          %llu frames\n", raw.seconds, raw.cpu,
              static_cast<unsigned long long>(raw.frames));
  std::printf("raw, %3zuK buf  %7.3f s  %5.2f    %7.3f s  %5.2f   (the stream the agent opens; ratio to the raw read)\n",
              kStreamBuffer >> 10, rawStream.seconds, rawStream.seconds / raw.seconds, rawStream.cpu, rawStream.cpu / raw.cpu);
  std::printf("replay no text %7.3f s  %5.2f    %7.3f s  %5.2f   %llu packets  %llu events  %.0f events/s\n",
              plain.seconds, plain.seconds / raw.seconds, plain.cpu, plain.cpu / raw.cpu,
              static_cast<unsigned long long>(plain.packets), static_cast<unsigned long long>(plain.events),
              plain.events / plain.seconds);
  std::printf("replay texts   %7.3f s  %5.2f    %7.3f s  %5.2f   %.1f MB of JSON lines  %.0f events/s\n",
              text.seconds, text.seconds / raw.seconds, text.cpu, text.cpu / raw.cpu, text.jsonBytes / 1e6,
              text.events / text.seconds);
  std::printf("decoder thread %7.3f s  %5.2f    %7.3f s  %5.2f   cpu of the decoding thread alone, no text / texts\n",
              plain.decoderCpu, plain.decoderCpu / raw.cpu, text.decoderCpu, text.decoderCpu / raw.cpu);
  std::printf("cpu profiler   %7.3f s  %+.1f%% wall, %+.1f%% cpu against no text  (%zu-byte profile)\n",
              profiled.seconds, 100 * (profiled.seconds / plain.seconds - 1), 100 * (profiled.cpu / plain.cpu - 1),
              profileBytes);
  std::printf("agent on file  %7.3f s  %5.2f    %7.3f s  %5.2f   %.2f us cpu per event, %zu points, peak RSS %.1f MiB\n",
              agent.seconds, agent.seconds / raw.seconds, agent.cpu, agent.cpu / raw.cpu,
              plain.events ? 1e6 * agent.cpu / double(plain.events) : 0.0, agent.pointLines, agent.maxRssMiB);
  const double rawMed = median(rawCpus), plainMed = median(plainCpus), agentMed = median(agentCpus);
  std::printf("median cpu     raw read %.3f s, replay no text %.3f s (%.2f), agent on file %.3f s (%.2f), %d rounds\n",
              rawMed, plainMed, plainMed / rawMed, agentMed, agentMed / rawMed, n);
  std::printf("peak RSS       %.1f MiB after a raw read, %.1f MiB after the replays\n", rssBefore, rssAfter);
  return 0;
}
