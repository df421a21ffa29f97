// The capture file's read buffer, swept: for each stdio buffer size, the
// plain libpcap read through a stream with that buffer and the replay
// without texts (the agent's file sniffer opening the file with that
// buffer), each as processor time and as its ratio to libpcap's own read
// of the file (pcap_open_offline, stdio's one-block buffer).
//
// Rounds alternate: every round runs every size once, in an order that
// rotates from round to round, so that a slow spell of the machine falls on
// all sizes alike; each figure is the median of ZQ_BENCH_ROUNDS rounds
// (default 5). Processor time (user + system, every thread) is what is
// compared: the kernel's copy into the buffer is system time, and it is
// what grows once the buffer no longer fits the core's cache.
//
// The capture is as for replay_bench (ZQ_BENCH_CAPTURE or the first
// argument, made with tests/mariadb/capture.py on first use).
// ZQ_BENCH_SIZES lists the sizes in KiB ("16,32,64"); by default 16 KiB to
// 1 MiB. Run it on one idle core (taskset -c N) for comparable figures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "bench/replay/binding.h"
#include "bench/replay/harness.h"

namespace {

using namespace zq;
namespace br = bench::replay;

int rounds() {
  const char* v = std::getenv("ZQ_BENCH_ROUNDS");
  return std::clamp(v ? std::atoi(v) : 5, 1, 100);
}

std::vector<size_t> sizesKiB() {
  std::vector<size_t> out;
  if (const char* v = std::getenv("ZQ_BENCH_SIZES"); v && *v) {
    for (const char* p = v; *p != '\0';) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(p, &end, 10);
      if (end == p) break;
      if (n > 0 && n <= (size_t(1) << 20)) out.push_back(n);
      p = *end == ',' ? end + 1 : end;
    }
  }
  if (out.empty()) out = {16, 32, 64, 128, 256, 384, 512, 768, 1024};
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Samples {
  std::vector<double> raw, replay;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string path = br::CapturePath(argc, argv, "read_buffer_bench");
  if (path.empty()) return 1;
  const auto binding = br::BindingFromCapture(path);
  if (!binding.ok()) {
    std::fprintf(stderr, "read_buffer_bench: %s\n", std::string(binding.status().message()).c_str());
    return 1;
  }
  const std::vector<size_t> sizes = sizesKiB();
  const int n = rounds();
  std::printf("capture %s (%.1f MB), binding %s, median of %d rounds, processor time\n", path.c_str(),
              double(br::FileSize(path)) / 1e6, binding->c_str(), n);
  // One untimed read so that every timed pass finds the file in the page
  // cache.
  br::RawRun warm;
  if (!br::RawRead(path, 0, &warm)) return 1;

  std::vector<double> plain;
  std::vector<Samples> at(sizes.size());
  uint64_t events = 0;
  for (int r = 0; r < n; ++r) {
    br::RawRun base;
    if (!br::RawRead(path, 0, &base)) return 1;
    plain.push_back(base.cpu);
    for (size_t k = 0; k < sizes.size(); ++k) {
      const size_t i = (k + size_t(r)) % sizes.size();
      const size_t bytes = sizes[i] << 10;
      br::RawRun raw;
      if (!br::RawRead(path, bytes, &raw)) return 1;
      agents::proto::pcap::SetFileReadBuffer(bytes);
      br::ReplayRun rep;
      const bool ok = br::Replay(path, *binding, false, &rep);
      agents::proto::pcap::SetFileReadBuffer(0);
      if (!ok) return 1;
      if (events != 0 && rep.events != events) {
        std::fprintf(stderr, "read_buffer_bench: %llu events with a %zu KiB buffer, %llu before\n",
                     static_cast<unsigned long long>(rep.events), sizes[i],
                     static_cast<unsigned long long>(events));
        return 1;
      }
      events = rep.events;
      at[i].raw.push_back(raw.cpu);
      at[i].replay.push_back(rep.cpu);
    }
  }
  const double floor = median(plain);
  std::printf("raw read (libpcap opens the file)   %7.3f s   %llu frames, %llu events replayed\n", floor,
              static_cast<unsigned long long>(warm.frames), static_cast<unsigned long long>(events));
  std::printf("buffer     raw read   ratio    replay --no-text   ratio\n");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const double raw = median(at[i].raw), rep = median(at[i].replay);
    const bool dflt = (sizes[i] << 10) == agents::proto::pcap::kFileReadBuffer;
    std::printf("%5zu KiB  %7.3f s  %5.2f    %7.3f s          %5.2f%s\n", sizes[i], raw, raw / floor, rep, rep / floor,
                dflt ? "   (the agent's buffer)" : "");
  }
  return 0;
}
