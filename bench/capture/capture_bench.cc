// Capture pipeline cost: the dispatcher plus reassembly with a handler that
// consumes every message, against libpcap's raw read rate of the same file.
//
// The file is the real sysbench capture (Ethernet, one client on loopback)
// replayed many times over with a distinct client port per copy, so the
// table tracks many connections, as a busy server's capture would.
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/sniffer_factory.h"
#include "log/log.h"

namespace {

using namespace zq::agents::proto;
using tcp::stream::DecoderResponse;
// Spelled out: libpcap's own `struct pcap` makes a bare pcap:: ambiguous
// beside the using-directive for clang.
using PacketTime = zq::agents::proto::pcap::pkt::PacketTime;

constexpr int kCopies = 400;

struct Frame {
  pcap_pkthdr hdr;
  std::vector<u_char> bytes;
};

// Builds the large capture once; returns its path.
const std::string& LargeCapture() {
  static std::string path = [] {
    const char* src = "tests/fixtures/mysql/sysbench.pcap";
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(src, err);
    if (in == nullptr) {
      std::fprintf(stderr, "cannot open %s: %s (run from the repository root)\n", src, err);
      std::exit(1);
    }
    std::vector<Frame> frames;
    pcap_pkthdr* h;
    const u_char* b;
    while (pcap_next_ex(in, &h, &b) == 1) frames.push_back({*h, std::vector<u_char>(b, b + h->caplen)});
    std::string out = (std::filesystem::temp_directory_path() /
                       ("zq-capture-bench-" + std::to_string(::getpid()) + ".pcap"))
                          .string();
    pcap_dumper_t* d = pcap_dump_open(in, out.c_str());
    for (int copy = 0; copy < kCopies; copy++) {
      for (Frame f : frames) {
        // Ethernet 14 + IPv4 header; the client port is whichever is not 3306.
        size_t ip = 14, tcp = ip + (f.bytes[ip] & 0x0f) * 4;
        uint16_t sport = uint16_t(f.bytes[tcp] << 8 | f.bytes[tcp + 1]);
        size_t at = sport == 3306 ? tcp + 2 : tcp;
        uint16_t port = uint16_t(20000 + copy);
        f.bytes[at] = uint8_t(port >> 8);
        f.bytes[at + 1] = uint8_t(port);
        f.hdr.ts.tv_sec += copy;
        pcap_dump(reinterpret_cast<u_char*>(d), &f.hdr, f.bytes.data());
      }
    }
    pcap_dump_close(d);
    pcap_close(in);
    return out;
  }();
  return path;
}

void CountFrame(u_char* user, const pcap_pkthdr*, const u_char*) {
  ++*reinterpret_cast<int64_t*>(user);
}

void BM_LibpcapRawRead(benchmark::State& state) {
  const std::string& file = LargeCapture();
  int64_t frames = 0;
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), err);
    pcap_loop(p, 0, CountFrame, reinterpret_cast<u_char*>(&frames));
    pcap_close(p);
  }
  state.SetItemsProcessed(frames);
  state.counters["ns_per_packet"] = benchmark::Counter(
      double(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct NoopHandler : tcp::stream::TcpConnectionHandler {
  void OnClear() override {}
  DecoderResponse OnRequest(PacketTime, tcp::stream::TcpReader&) override {
    return DecoderResponse::kConsumed;
  }
  void OnReset() override {}
  DecoderResponse OnResponse(PacketTime, tcp::stream::TcpReader&) override {
    return DecoderResponse::kConsumed;
  }
};

void BM_DispatcherAndReassembly(benchmark::State& state) {
  const std::string& file = LargeCapture();
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tcp::sniffer::CaptureSettings s;
    auto sn = tcp::sniffer::NewTcpDumpSniffer(file, "127.0.0.1:3306", s, nullptr,
                                              [] { return std::make_unique<NoopHandler>(); });
    if (!sn.ok()) {
      state.SkipWithError(std::string(sn.status().message()).c_str());
      return;
    }
    state.ResumeTiming();
    (void)(*sn)->Run(100000);
    frames += kCopies * 178;
  }
  state.SetItemsProcessed(frames);
  state.counters["ns_per_packet"] = benchmark::Counter(
      double(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_LibpcapRawRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatcherAndReassembly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  zq::log::SetLevel(zq::log::kWarn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(LargeCapture());
  return 0;
}
