/*
 * Implements the pieces the capture benchmarks share: finding or making the capture, reads that
 * time file access alone, and one full replay. Each measurement takes processor time and the
 * steady clock before anything is opened, so opening and closing are part of every figure. RawRead
 * reads through libpcap. MappedRawRead and BufferedRawRead share walkRecords and differ only in
 * the opener and size they pass. Replay decodes on the calling thread while a consumer task drains
 * the queue into JSON lines.
 */
#include "bench/replay/harness.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/query/queue.h"
#include "core/sync/task.h"
#include "tools/zq-replay/drain.h"
#include "tools/zq-replay/event_json.h"
#include "tools/zq-replay/file_replay.h"
#include "tools/zq-replay/mysql_factory.h"

namespace zq::bench::replay {
namespace {

using Clock = std::chrono::steady_clock;

// "/tmp/zq-bench/a.pcap" gives "/tmp/zq-bench"; a name without a slash gives ".".
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Makes the capture with the repository's own capture script. The script
// names its file after the scenario, so the capture path must end in
// bench_oltp_ro.pcap.
bool makeCapture(const std::string& path, const char* program) {
  const std::string name = "bench_oltp_ro.pcap";
  // The length test comes first so that compare never starts before the beginning of path.
  if (path.size() < name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0) {
    std::fprintf(stderr, "%s: %s does not exist and is not named %s\n", program, path.c_str(), name.c_str());
    return false;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s: %s does not exist; making it needs root\n", program, path.c_str());
    return false;
  }
  // The script writes into the directory the capture path names.
  const std::string cmd = std::string("'") + ZQ_SOURCE_DIR + "/tests/mariadb/capture.py' --out '" + dirOf(path) +
                          "' --only bench_oltp_ro";
  std::fprintf(stderr, "%s: making the capture: %s\n", program, cmd.c_str());
  // Success needs both a zero exit status and a non-empty file at path.
  if (std::system(cmd.c_str()) != 0 || FileSize(path) <= 0) {
    std::fprintf(stderr, "%s: the capture script failed\n", program);
    return false;
  }
  return true;
}

// user points at the uint64_t that RawRead passes, out->frames.
void countFrame(u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<uint64_t*>(user); }

}  // namespace

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double MaxRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // ru_maxrss is in KiB and is the peak over the whole process, so it covers every earlier run in
  // it.
  return u.ru_maxrss / 1024.0;
}

off_t FileSize(const std::string& path) {
  struct stat st{};
  // -1 when stat fails; callers test for <= 0, so an empty file counts as absent.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string CapturePath(int argc, char** argv, const char* program) {
  std::string path = kDefaultCapture;
  if (const char* env = std::getenv("ZQ_BENCH_CAPTURE"); env && *env) path = env;
  // The argument wins over ZQ_BENCH_CAPTURE, which wins over kDefaultCapture; an empty variable is
  // ignored.
  if (argc > 1) path = argv[1];
  if (FileSize(path) <= 0 && !makeCapture(path, program)) return {};
  return path;
}

bool RawRead(const std::string& path, size_t streamBuffer, RawRun* out) {
  char err[PCAP_ERRBUF_SIZE];
  const double cpu = ProcessCpuSeconds();
  const auto start = Clock::now();
  agents::proto::pcap::FileBuffer buffer;
  pcap_t* p = nullptr;
  if (streamBuffer == 0) {
    p = pcap_open_offline(path.c_str(), err);
  } else if (FILE* f = std::fopen(path.c_str(), "rb")) {
    buffer = agents::proto::pcap::NewFileBuffer(streamBuffer);
    // buffer is declared before p, so it lasts past pcap_close, and setvbuf needs its buffer for
    // the stream's whole life; without a buffer the stream keeps stdio's own.
    if (buffer) std::setvbuf(f, buffer.get(), _IOFBF, streamBuffer);
    p = pcap_fopen_offline(f, err);
    // On failure libpcap did not take the stream, so it is closed here.
    if (!p) std::fclose(f);
  } else {
    // err is filled so the one message below covers a failed fopen too.
    std::snprintf(err, sizeof err, "%s: cannot open", path.c_str());
  }
  if (!p) {
    std::fprintf(stderr, "raw read: %s\n", err);
    return false;
  }
  out->frames = 0;
  // A count of 0 reads until the end of the file.
  pcap_loop(p, 0, countFrame, reinterpret_cast<u_char*>(&out->frames));
  pcap_close(p);
  out->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out->cpu = ProcessCpuSeconds() - cpu;
  return true;
}

namespace {

// The record walk over the whole file with an empty handler.
template <class Records>
bool walkRecords(const char* what, const std::string& path, std::unique_ptr<Records> (*open)(int, size_t),
                 size_t size, RawRun* out) {
  const double cpu = ProcessCpuSeconds();
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto walk = fd >= 0 ? open(fd, size) : nullptr;
  // The descriptor is closed here whether or not open succeeded.
  if (fd >= 0) ::close(fd);
  if (walk == nullptr) {
    std::fprintf(stderr, "%s read: %s is not a classic capture file that can be read in place\n", what, path.c_str());
    return false;
  }
  agents::proto::pcap::RecordView rec;
  std::string error;
  out->frames = 0;
  agents::proto::pcap::RecordStep step;
  while ((step = walk->Next(&rec, &error)) == agents::proto::pcap::RecordStep::kRecord) ++out->frames;
  out->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out->cpu = ProcessCpuSeconds() - cpu;
  if (step == agents::proto::pcap::RecordStep::kError) std::fprintf(stderr, "%s read: %s\n", what, error.c_str());
  // Only kEnd counts as success; an error is printed, and any other step fails without a message.
  return step == agents::proto::pcap::RecordStep::kEnd;
}

}  // namespace

bool MappedRawRead(const std::string& path, RawRun* out) {
  return walkRecords("mapped", path, &agents::proto::pcap::MappedRecords::Open, agents::proto::pcap::kMappedWindow,
                     out);
}

bool BufferedRawRead(const std::string& path, size_t buffer, RawRun* out) {
  // 0 falls back to kRecordBuffer.
  return walkRecords("buffered", path, &agents::proto::pcap::BufferedRecords::Open,
                     buffer == 0 ? agents::proto::pcap::kRecordBuffer : buffer, out);
}

bool Replay(const std::string& path, const std::string& binding, bool withText, ReplayRun* out) {
  const auto settings = tools::replay::ReplayDecoderSettings(2048);
  auto queue = agents::proto::query::NewQueryEventQueue();
  uint64_t events = 0;
  size_t bytes = 0;
  const double cpu = ProcessCpuSeconds();
  // Taken on the thread that calls Replay below, so decoderCpu is that thread's share alone.
  const double decoderCpu = ThreadCpuSeconds();
  const auto start = Clock::now();
  // events, bytes and line are shared by reference; out reads events and bytes only after Join.
  auto consumer = core::sync::StartTask("bench-consumer", [&] {
    std::string line;
    tools::replay::Drain(*queue, [&](const agents::proto::query::QueryEvent& ev) {
      line.clear();
      tools::replay::AppendEventJson(line, ev, withText);
      // The + 1 counts each line's newline, though the line is never written out.
      bytes += line.size() + 1;
      ++events;
    });
  });
  tools::replay::ReplayStats st;
  const auto status = tools::replay::Replay(path, binding, settings, queue, &st);
  // Taken before the queue closes, so the consumer's last draining is left out.
  out->decoderCpu = ThreadCpuSeconds() - decoderCpu;
  queue->close();
  // The queue is closed first, and Join then waits for the consumer to finish.
  consumer.Join();
  out->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out->cpu = ProcessCpuSeconds() - cpu;
  // The time figures are filled in even when the replay failed; the counts only when it succeeded.
  if (!status.ok()) {
    std::fprintf(stderr, "replay: %s\n", std::string(status.message()).c_str());
    return false;
  }
  out->events = events;
  out->packets = st.packets;
  out->jsonBytes = bytes;
  return true;
}

}  // namespace zq::bench::replay
