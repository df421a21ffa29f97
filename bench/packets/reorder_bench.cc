// Cost per held segment of ordering one-byte segments behind a hole that
// fills at the end: sent ascending (each after the one before it) or
// descending (each before it), as a hostile sender may. The store is
// ordered, so both are logarithmic; the figure to watch is their ratio.
#include <benchmark/benchmark.h>

#include <memory>

#include "agents/proto/tcp/stream/reassembly.h"

namespace {

namespace pkt = zq::agents::proto::pcap::pkt;
namespace sn = zq::agents::proto::tcp::stream;

struct Consume : sn::TcpConnectionHandler {
  void OnClear() override {}
  void OnReset() override {}
  sn::DecoderResponse OnRequest(pkt::PacketTime, sn::TcpReader&) override { return sn::DecoderResponse::kConsumed; }
  sn::DecoderResponse OnResponse(pkt::PacketTime, sn::TcpReader&) override { return sn::DecoderResponse::kConsumed; }
};

void heldBehindAHole(benchmark::State& state, bool descending) {
  const auto n = uint32_t(state.range(0));
  const uint8_t byte = 'q';
  pkt::TcpPacket p;
  p.IsRequest = true;
  p.Flags = pkt::kFlagACK;
  p.AckSeq = 5000;
  p.Payload = std::span<const uint8_t>(&byte, 1);
  int64_t t = 1'700'000'000'000'000'000;
  uint64_t delivered = 0;
  auto sink = [&](const pkt::TcpPacket&, bool) { ++delivered; };
  for (auto _ : state) {
    sn::ReassemblyState c;
    c.setHandler(std::make_unique<Consume>());
    const uint32_t start = 1000;
    auto push = [&](uint32_t seq) {
      p.Seq = seq;
      p.Timestamp = pkt::PacketTime(std::chrono::nanoseconds(t += 1000));
      sn::orderPacket(c, p, sn::kDefaultStreamLengthLimit, sink);
    };
    push(start);  // opens the direction
    for (uint32_t k = 0; k < n; ++k) push(start + 2 + (descending ? n - 1 - k : k));
    push(start + 1);  // the hole fills: everything held is handed on
  }
  if (delivered != uint64_t(state.iterations()) * (n + 2)) state.SkipWithError("segments lost");
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_HeldOneByteAscending(benchmark::State& state) { heldBehindAHole(state, false); }
void BM_HeldOneByteDescending(benchmark::State& state) { heldBehindAHole(state, true); }
BENCHMARK(BM_HeldOneByteAscending)->Arg(1000)->Arg(16000);
BENCHMARK(BM_HeldOneByteDescending)->Arg(1000)->Arg(16000);

}  // namespace

BENCHMARK_MAIN();
