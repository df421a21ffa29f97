// Reading a large capture file: libpcap's own pcap_loop with an empty
// handler against the binding's loop (per-frame decode, counters and a
// no-op callback), in the same run. The file is written once per run.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agents/proto/pcap/pcap.h"
#include "tests/pcapwriter/pcap_writer.h"

namespace {

namespace pw = zq::tests::pcapwriter;
// With the timestamps set below, 400,000 frames span 400 seconds at 1,000 frames per second.
constexpr int kFrames = 400000;

const std::string& capturePath() {
  // The function-local static writes the file once, on the first call. The process id in the name
  // keeps two concurrent runs from sharing one file.
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("zq-bench-" + std::to_string(getpid()) + ".pcap")).string();
    pw::PcapFile f(1);
    for (int i = 0; i < kFrames; ++i) {
      pw::Tcp t;
      t.seq = uint32_t(i) * 100;
      // Payloads cycle from 40 to 199 bytes; for example, frame 161 gets 40 + 161 % 160 = 41
      // bytes.
      t.payload.assign(size_t(40 + i % 160), 'x');
      f.Add(pw::Ethernet(0x0800, pw::BuildIPv4({}, pw::BuildTcp(t))), uint32_t(i / 1000), uint32_t(i % 1000));
    }
    f.WriteTo(p);
    return p;
  }();
  return path;
}

struct Cleanup {
  // Calls capturePath, so the file would be written here if no earlier call had written it.
  ~Cleanup() { std::filesystem::remove(capturePath()); }
};

void BM_PlainPcapLoop(benchmark::State& state) {
  int64_t frames = 0;
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(capturePath().c_str(), err);
    if (!p) {
      state.SkipWithError(err);
      return;
    }
    int n = 0;
    // A count of 0 reads to the end of the file. The handler captures nothing, so it converts to a
    // plain pcap callback, and it counts frames through the user pointer.
    pcap_loop(
        p, 0, [](u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<int*>(user); },
        reinterpret_cast<u_char*>(&n));
    pcap_close(p);
    frames += n;
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_PlainPcapLoop)->Unit(benchmark::kMillisecond);

void BM_BindingLoop(benchmark::State& state) {
  int64_t frames = 0;
  for (auto _ : state) {
    auto r = zq::agents::proto::pcap::Pcap::OpenOffline(capturePath());
    if (!r.err.ok()) {
      state.SkipWithError(std::string(r.err.message()).c_str());
      return;
    }
    int n = 0;
    r.pcap->LoopWithCallbackAllocless(0, [&n](zq::agents::proto::pcap::pkt::TcpPacket&) {
      ++n;
      return false;
    });
    r.pcap->Close();
    frames += n;
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_BindingLoop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Declared before the file is built and before the benchmarks run, so its destructor removes the
  // file only after all of them finish.
  Cleanup cleanup;
  // Writing the file here keeps that work out of the first timed iteration.
  capturePath();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
