// Per-frame cost of the packet decoder and of one request/response
// exchange through reassembly.
#include <benchmark/benchmark.h>

#include "agents/proto/pcap/pkt/decode.h"
#include "agents/proto/tcp/stream/reassembly.h"
#include "tests/pcapwriter/pcap_writer.h"

namespace {

namespace pkt = zq::agents::proto::pcap::pkt;
namespace pw = zq::tests::pcapwriter;
namespace sn = zq::agents::proto::tcp::stream;

pw::Bytes tcp(size_t payload) {
  pw::Tcp t;
  t.payload.assign(payload, 'q');
  // Two NOPs followed by the 10-byte timestamp option make 12 bytes of options, for a 32-byte TCP
  // header.
  t.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // timestamps, as Linux sends
  return pw::BuildTcp(t);
}

void decodeLoop(benchmark::State& state, const pw::Bytes& frame, int32_t link) {
  // Setting caplen equal to len makes each frame look captured in full. Link type 1 is Ethernet
  // and 113 is Linux cooked capture.
  pcap_pkthdr h{};
  h.caplen = h.len = uint32_t(frame.size());
  pkt::TcpPacket p;
  for (auto _ : state) {
    // The same packet object is filled on every iteration, so the loop measures decoding without
    // any per-frame allocation.
    benchmark::DoNotOptimize(pkt::NewPacketAllocless(h, frame, link, p));
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeEthernetIPv4(benchmark::State& state) {
  decodeLoop(state, pw::Ethernet(0x0800, pw::BuildIPv4({}, tcp(100))), 1);
}
BENCHMARK(BM_DecodeEthernetIPv4);

void BM_DecodeEthernetTwoVlanTags(benchmark::State& state) {
  // An 802.1ad outer tag (0x88A8) followed by an 802.1Q tag (0x8100), in front of IPv4.
  decodeLoop(state, pw::Ethernet(0x0800, pw::BuildIPv4({}, tcp(100)), {0x88A8, 0x8100}), 1);
}
BENCHMARK(BM_DecodeEthernetTwoVlanTags);

void BM_DecodeCookedIPv6(benchmark::State& state) {
  pw::IPv6 ip;
  ip.src = pw::V6("::1");
  ip.dst = pw::V6("::1");
  decodeLoop(state, pw::Sll(0x86DD, pw::BuildIPv6(ip, tcp(100))), 113);
}
BENCHMARK(BM_DecodeCookedIPv6);

void BM_DecodeRejected(benchmark::State& state) {
  // An ARP frame (ethertype 0x0806) with a 28-byte zeroed body, which carries no TCP, so the loop
  // measures the cost of turning a frame away.
  decodeLoop(state, pw::Ethernet(0x0806, pw::Bytes(28, 0)), 1);
}
BENCHMARK(BM_DecodeRejected);

// A handler that consumes every message at once: the common case of a
// one-segment query and a one-segment answer.
struct Consume : sn::TcpConnectionHandler {
  void OnClear() override {}
  void OnReset() override {}
  // Returning kConsumed after one 4-byte read lets reassembly drop each message whole, so nothing
  // stays buffered between iterations.
  sn::DecoderResponse OnRequest(pkt::PacketTime, sn::TcpReader& r) override {
    benchmark::DoNotOptimize(r.ReadUnsignedInt_le(4));
    return sn::DecoderResponse::kConsumed;
  }
  sn::DecoderResponse OnResponse(pkt::PacketTime, sn::TcpReader& r) override {
    benchmark::DoNotOptimize(r.ReadUnsignedInt_le(4));
    return sn::DecoderResponse::kConsumed;
  }
};

void BM_ReassembleOneSegmentExchange(benchmark::State& state) {
  sn::ReassemblyState c;
  c.setHandler(std::make_unique<Consume>());
  const pw::Bytes q(60, 'q'), a(200, 'a');
  pkt::TcpPacket req, resp;
  req.IsRequest = true;
  req.Payload = q;
  resp.Payload = a;
  // Each side's sequence advances by its payload length, and each segment acknowledges the other
  // side's next byte. In the first pass, the request is seq 1000, ack 5000, and the response is
  // seq 5000, ack 1060, with srv then at 5200.
  uint32_t seq = 1000, srv = 5000;
  for (auto _ : state) {
    req.Seq = seq;
    req.AckSeq = srv;
    seq += uint32_t(q.size());
    resp.Seq = srv;
    resp.AckSeq = seq;
    srv += uint32_t(a.size());
    benchmark::DoNotOptimize(sn::pushPacket(c, req, sn::kDefaultStreamLengthLimit));
    benchmark::DoNotOptimize(sn::pushPacket(c, resp, sn::kDefaultStreamLengthLimit));
  }
  // Each iteration pushes two packets, one request and one response.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ReassembleOneSegmentExchange);

}  // namespace

BENCHMARK_MAIN();
