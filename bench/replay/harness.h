// What the benchmarks over a large real capture share: the capture itself
// (made on first use), the plain libpcap read that is their floor, and one
// replay of the whole pipeline with a consumer writing JSON lines.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq::bench::replay {

inline constexpr const char* kDefaultCapture = "/tmp/zq-bench/bench_oltp_ro.pcap";

// Processor time of the whole process (every thread), and of the calling
// thread alone.
double ProcessCpuSeconds();
double ThreadCpuSeconds();
double MaxRssMiB();
off_t FileSize(const std::string& path);

// The capture: the first argument, else ZQ_BENCH_CAPTURE, else
// kDefaultCapture. When it does not exist it is made with
// tests/mariadb/capture.py --only bench_oltp_ro (sysbench OLTP read-only
// against a private MariaDB; needs root; ZQ_BENCH_SECONDS sets how long
// sysbench runs). Empty when there is none and it cannot be made.
std::string CapturePath(int argc, char** argv, const char* program);

struct RawRun {
  double seconds = 0;
  double cpu = 0;
  uint64_t frames = 0;
};

// pcap_loop with an empty callback. streamBuffer 0: libpcap opens the file
// itself (stdio's one-block buffer); otherwise the file is read through a
// stream with a buffer of that size, the way the agent opens it.
bool RawRead(const std::string& path, size_t streamBuffer, RawRun* out);
// The record walk over a mapped window of the file (the agent's other
// in-place read, SetFileRead(FileRead::kMapped)) with an empty handler:
// what reading costs when nothing is copied.
bool MappedRawRead(const std::string& path, RawRun* out);
// The agent's default read of the file (the record walk through a reused
// buffer of `buffer` bytes, 0 for the default size) with an empty handler.
bool BufferedRawRead(const std::string& path, size_t buffer, RawRun* out);

struct ReplayRun {
  double seconds = 0;
  double cpu = 0;
  double decoderCpu = 0;  // the decoding (calling) thread's share
  uint64_t events = 0;
  uint64_t packets = 0;
  size_t jsonBytes = 0;
};

// The replay tool's pipeline over the file, a consumer task writing each
// event as a JSON line (with or without its text), as zq-replay does.
bool Replay(const std::string& path, const std::string& binding, bool withText, ReplayRun* out);

}  // namespace zq::bench::replay
