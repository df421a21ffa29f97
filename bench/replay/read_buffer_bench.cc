// The capture file's read buffer, swept: for each stdio buffer size, the
// plain libpcap read through a stream with that buffer and the replay
// without texts (the agent's file sniffer opening the file with that
// buffer), each as processor time and as its ratio to libpcap's own read
// of the file (pcap_open_offline, stdio's one-block buffer).
//
// Every pass runs in a process of its own (this program again), as the
// agent and zq-replay read a file once per process: a buffer above malloc's
// mapping threshold is a fresh mapping there, while in a long-lived process
// it comes from a heap that earlier passes grew, which here hid a 2.5-fold
// cost of the kernel's copy into it. The figures are the child's processor
// time.
//
// Rounds alternate: every round runs every size once, in an order that
// rotates from round to round, so that a slow spell of the machine falls on
// all sizes alike; each figure is the median of ZQ_BENCH_ROUNDS rounds
// (default 5). Processor time (user + system, every thread) is what is
// compared: the kernel's copy into the buffer is system time, and it is
// what grows once the buffer no longer fits the core's cache.
//
// One more row, "mapped", reads the file in place (the agent's default for
// a classic capture file): the raw read is the mapped record walk with an
// empty handler, the replay the agent's in-place read; the sized rows force
// the read through libpcap and a stream with that buffer.
//
// The capture is as for replay_bench (ZQ_BENCH_CAPTURE or the first
// argument, made with tests/mariadb/capture.py on first use).
// ZQ_BENCH_SIZES lists the sizes in KiB ("16,32,64"); by default 16 KiB to
// 1 MiB. Run it on one idle core (taskset -c N) for comparable figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A size that stands for the in-place read rather than a buffer.
constexpr size_t kMapped = ~size_t(0);

std::string label(size_t kib) { return kib == kMapped ? "mapped" : std::to_string(kib) + " KiB"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Samples {
  std::vector<double> raw, replay;
};

// One pass in this process: "raw" or "replay" with a buffer of `bytes`
// (0: libpcap opens the file itself; kMapped: read in place). Prints the
// events replayed.
int onePass(const std::string& what, size_t bytes, const std::string& path, const std::string& binding) {
  if (what == "raw") {
    br::RawRun r;
    if (bytes == kMapped) return br::MappedRawRead(path, &r) ? 0 : 1;
    return br::RawRead(path, bytes, &r) ? 0 : 1;
  }
  agents::proto::pcap::SetMappedFileRead(bytes == kMapped);
  if (bytes != kMapped) agents::proto::pcap::SetFileReadBuffer(bytes);
  br::ReplayRun rep;
  if (!br::Replay(path, binding, false, &rep)) return 1;
  std::printf("%llu\n", static_cast<unsigned long long>(rep.events));
  return 0;
}

// Runs one pass in a child process; its processor time, or a negative
// value when it failed. `events` gets what a replay printed.
double childPass(const std::string& what, size_t bytes, const std::string& path, const std::string& binding,
                 uint64_t* events) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // The replay's log lines are not the benchmark's output.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string size = std::to_string(bytes);
  std::string self = "/proc/self/exe", mode = "--one";
  std::string w = what, p = path, b = binding;
  char* argv[] = {self.data(), mode.data(), w.data(), const_cast<char*>(size.c_str()), p.data(), b.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  if (events != nullptr) *events = std::strtoull(text.c_str(), nullptr, 10);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--one") {
    return onePass(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4], argv[5]);
  }
  const std::string path = br::CapturePath(argc, argv, "read_buffer_bench");
  if (path.empty()) return 1;
  const auto binding = br::BindingFromCapture(path);
  if (!binding.ok()) {
    std::fprintf(stderr, "read_buffer_bench: %s\n", std::string(binding.status().message()).c_str());
    return 1;
  }
  std::vector<size_t> sizes = sizesKiB();
  sizes.push_back(kMapped);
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
    const double base = childPass("raw", 0, path, *binding, nullptr);
    if (base < 0) return 1;
    plain.push_back(base);
    for (size_t k = 0; k < sizes.size(); ++k) {
      const size_t i = (k + size_t(r)) % sizes.size();
      const size_t bytes = sizes[i] == kMapped ? kMapped : sizes[i] << 10;
      uint64_t got = 0;
      const double raw = childPass("raw", bytes, path, *binding, nullptr);
      const double rep = childPass("replay", bytes, path, *binding, &got);
      if (raw < 0 || rep < 0) {
        std::fprintf(stderr, "read_buffer_bench: a pass with a %s buffer failed\n", label(sizes[i]).c_str());
        return 1;
      }
      if (events != 0 && got != events) {
        std::fprintf(stderr, "read_buffer_bench: %llu events with a %s buffer, %llu before\n",
                     static_cast<unsigned long long>(got), label(sizes[i]).c_str(),
                     static_cast<unsigned long long>(events));
        return 1;
      }
      events = got;
      at[i].raw.push_back(raw);
      at[i].replay.push_back(rep);
    }
  }
  const double floor = median(plain);
  std::printf("raw read (libpcap opens the file)   %7.3f s   %llu frames, %llu events replayed\n", floor,
              static_cast<unsigned long long>(warm.frames), static_cast<unsigned long long>(events));
  std::printf("buffer         raw read   ratio    replay --no-text   ratio\n");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const double raw = median(at[i].raw), rep = median(at[i].replay);
    const bool mapped = sizes[i] == kMapped;
    const bool dflt = !mapped && (sizes[i] << 10) == agents::proto::pcap::kFileReadBuffer;
    std::printf("%9s  %7.3f s  %5.2f    %7.3f s          %5.2f%s\n", label(sizes[i]).c_str(), raw, raw / floor, rep,
                rep / floor,
                mapped ? "   (in place: the agent's read of a classic file)"
                       : dflt ? "   (the agent's buffer for other files)" : "");
  }
  return 0;
}
