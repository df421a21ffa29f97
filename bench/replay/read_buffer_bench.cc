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
// The rows after them read the file in place, by the agent's own record
// walk: "buffered N KiB" through one reused buffer of that size filled by
// pread (the agent's default for a classic capture file, at
// kRecordBuffer), "mapped" over a mapped window of the file. Their raw read
// is the record walk with an empty handler, their replay the agent's read
// that way; the stdio rows force the read through libpcap and a stream with
// that buffer.
//
// The capture is as for replay_bench (ZQ_BENCH_CAPTURE or the first
// argument, made with tests/mariadb/capture.py on first use).
// ZQ_BENCH_SIZES lists the stdio sizes in KiB ("16,32,64"); by default 16 KiB
// to 1 MiB. ZQ_BENCH_BUFFERED lists the in-place buffer sizes likewise (by
// default 64, 128 and 256 KiB). Run it on one idle core (taskset -c N) for
// comparable figures.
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

std::vector<size_t> kibList(const char* env, std::vector<size_t> dflt) {
  std::vector<size_t> out;
  if (const char* v = std::getenv(env); v && *v) {
    for (const char* p = v; *p != '\0';) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(p, &end, 10);
      if (end == p) break;
      if (n > 0 && n <= (size_t(1) << 20)) out.push_back(n);
      p = *end == ',' ? end + 1 : end;
    }
  }
  return out.empty() ? dflt : out;
}

// One row of the table: how the file is read, and the buffer's size.
struct Row {
  std::string way;  // "stdio", "buffered" or "mapped"
  size_t kib = 0;
};

std::string label(const Row& r) {
  if (r.way == "mapped") return "mapped";
  return (r.way == "buffered" ? "buffered " : "") + std::to_string(r.kib) + " KiB";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Samples {
  std::vector<double> raw, replay;
};

// One pass in this process: "raw" or "replay", read `way` ("stdio":
// through libpcap and a stream with a buffer of `bytes`, 0 for libpcap
// opening the file itself; "buffered": in place through a buffer of
// `bytes`; "mapped": in place over a mapping). Prints the events replayed.
int onePass(const std::string& what, const std::string& way, size_t bytes, const std::string& path,
            const std::string& binding) {
  namespace pcap = agents::proto::pcap;
  if (what == "raw") {
    br::RawRun r;
    if (way == "mapped") return br::MappedRawRead(path, &r) ? 0 : 1;
    if (way == "buffered") return br::BufferedRawRead(path, bytes, &r) ? 0 : 1;
    return br::RawRead(path, bytes, &r) ? 0 : 1;
  }
  pcap::SetFileRead(way == "mapped" ? pcap::FileRead::kMapped
                    : way == "buffered" ? pcap::FileRead::kBuffered
                                        : pcap::FileRead::kLibpcap);
  if (way == "stdio") pcap::SetFileReadBuffer(bytes);
  if (way == "buffered") pcap::SetRecordBufferSize(bytes);
  br::ReplayRun rep;
  if (!br::Replay(path, binding, false, &rep)) return 1;
  std::printf("%llu\n", static_cast<unsigned long long>(rep.events));
  return 0;
}

// Runs one pass in a child process; its processor time, or a negative
// value when it failed. `events` gets what a replay printed.
double childPass(const std::string& what, const std::string& way, size_t bytes, const std::string& path,
                 const std::string& binding, uint64_t* events) {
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
  std::string w = what, r = way, p = path, b = binding;
  char* argv[] = {self.data(), mode.data(), w.data(), r.data(), const_cast<char*>(size.c_str()),
                  p.data(),    b.data(),    nullptr};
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
  namespace pcap = agents::proto::pcap;
  if (argc == 7 && std::string(argv[1]) == "--one") {
    return onePass(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), argv[5], argv[6]);
  }
  const std::string path = br::CapturePath(argc, argv, "read_buffer_bench");
  if (path.empty()) return 1;
  const auto binding = br::BindingFromCapture(path);
  if (!binding.ok()) {
    std::fprintf(stderr, "read_buffer_bench: %s\n", std::string(binding.status().message()).c_str());
    return 1;
  }
  std::vector<Row> rows;
  for (const size_t kib : kibList("ZQ_BENCH_SIZES", {16, 32, 64, 128, 256, 384, 512, 768, 1024})) {
    rows.push_back({"stdio", kib});
  }
  for (const size_t kib : kibList("ZQ_BENCH_BUFFERED", {64, 128, 256})) rows.push_back({"buffered", kib});
  rows.push_back({"mapped", 0});
  const int n = rounds();
  std::printf("capture %s (%.1f MB), binding %s, median of %d rounds, processor time\n", path.c_str(),
              double(br::FileSize(path)) / 1e6, binding->c_str(), n);
  // One untimed read so that every timed pass finds the file in the page
  // cache.
  br::RawRun warm;
  if (!br::RawRead(path, 0, &warm)) return 1;

  std::vector<double> plain;
  std::vector<Samples> at(rows.size());
  uint64_t events = 0;
  for (int r = 0; r < n; ++r) {
    const double base = childPass("raw", "stdio", 0, path, *binding, nullptr);
    if (base < 0) return 1;
    plain.push_back(base);
    for (size_t k = 0; k < rows.size(); ++k) {
      const size_t i = (k + size_t(r)) % rows.size();
      const size_t bytes = rows[i].kib << 10;
      uint64_t got = 0;
      const double raw = childPass("raw", rows[i].way, bytes, path, *binding, nullptr);
      const double rep = childPass("replay", rows[i].way, bytes, path, *binding, &got);
      if (raw < 0 || rep < 0) {
        std::fprintf(stderr, "read_buffer_bench: a pass reading %s failed\n", label(rows[i]).c_str());
        return 1;
      }
      if (events != 0 && got != events) {
        std::fprintf(stderr, "read_buffer_bench: %llu events reading %s, %llu before\n",
                     static_cast<unsigned long long>(got), label(rows[i]).c_str(),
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
  std::printf("read                raw read   ratio    replay --no-text   ratio\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    const double raw = median(at[i].raw), rep = median(at[i].replay);
    const size_t bytes = rows[i].kib << 10;
    const char* note = "";
    if (rows[i].way == "buffered" && bytes == pcap::kRecordBuffer) {
      note = "   (in place: the agent's read of a classic file)";
    } else if (rows[i].way == "stdio" && bytes == pcap::kFileReadBuffer) {
      note = "   (stdio: the agent's buffer for other files)";
    }
    std::printf("%-16s  %7.3f s  %5.2f    %7.3f s          %5.2f%s\n", label(rows[i]).c_str(), raw, raw / floor, rep,
                rep / floor, note);
  }
  return 0;
}
