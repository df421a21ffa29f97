// Fuzzes reassembly and the stream reader together. The input is a script
// of segments (direction, flags, sequence and acknowledgement steps,
// payload) and of handler behaviour (answers, reader operations, dropping
// consumed packets). After every segment the stream invariants must hold.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "agents/proto/tcp/stream/reassembly.h"

namespace sn = zq::agents::proto::tcp::stream;
using zq::agents::proto::pcap::pkt::TcpPacket;

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// Handler whose answers and reads come from the input.
class ScriptedHandler : public sn::TcpConnectionHandler {
 public:
  explicit ScriptedHandler(Input* in) : in_(in) {}
  void OnClear() override {}
  void OnConninfo(zq::agents::common::MetricAgentData) override {}
  void OnReset() override {}
  sn::DecoderResponse OnRequest(zq::agents::proto::pcap::pkt::PacketTime, sn::TcpReader& r) override {
    return act(r, true);
  }
  sn::DecoderResponse OnResponse(zq::agents::proto::pcap::pkt::PacketTime, sn::TcpReader& r) override {
    return act(r, false);
  }

 private:
  sn::DecoderResponse act(sn::TcpReader& r, bool request) {
    const uint8_t ops = in_->byte();
    uint8_t buf[64];
    for (int i = 0; i < (ops & 7); ++i) {
      const uint8_t op = in_->byte();
      switch (op % 9) {
        case 0: r.Read(std::span<uint8_t>(buf, op % 64)); break;
        case 1: r.Peek(std::span<uint8_t>(buf, op % 64)); break;
        case 2: r.ReadByte(); break;
        case 3: r.ReadUnsignedInt_le(op % 12); break;
        case 4: r.ReadCString(op & 0x10); break;
        case 5: r.ReadBytes(op); break;
        case 6: r.Seek(op % 40, op % 3); break;
        case 7: r.DropConsumedPackets(); break;
        default: {
          const auto st = r.PayloadStats();
          if (st.readablePackets > r.Stream()->packets.size()) abort();
          sn::validateStream(*r.Stream(), r.GetOffset());
        }
      }
    }
    const uint8_t a = (ops >> 3) % 4;
    if (a == 2 && !request) return sn::DecoderResponse::kConsumed;
    return sn::DecoderResponse(a);
  }
  Input* in_;
};

void checkStream(const sn::tcpStream& s) {
  for (size_t i = 0; i < s.packets.size(); ++i) {
    const TcpPacket& p = s.packets[i];
    if (!p.Saved) abort();  // nothing may keep a view of the capture buffer
    if (p.AckSeq != s.lastAck) abort();
    if (i > 0 && !sn::SeqBefore(s.packets[i - 1].Seq, p.Seq)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const int64_t limit = int64_t(in.byte() % 8) - 2;  // small limits, 0 and negative
  sn::ReassemblyState c;
  c.handler = std::make_unique<ScriptedHandler>(&in);
  uint32_t seq[2] = {0xFFFFFF00u, 1000};
  uint32_t ack[2] = {7, 0xFFFFFFF0u};
  std::vector<uint8_t> payload;
  while (in.n > 0) {
    const uint8_t ctl = in.byte();
    const int dir = ctl & 1;
    TcpPacket p;
    p.IsRequest = dir == 0;
    if (ctl & 0x02) p.Flags |= 0x002;  // SYN
    if (ctl & 0x04) seq[dir] += in.byte();
    if (ctl & 0x08) seq[dir] -= in.byte();
    if (ctl & 0x10) ack[dir] += in.byte();
    if (ctl & 0x20) c.conninfo.Store({2, "x", "1\na\nb\n2\n3"});
    const size_t len = (ctl >> 6) * (in.byte() % 9);
    payload.assign(len, 0);
    for (auto& b : payload) b = in.byte();
    p.Seq = seq[dir];
    p.AckSeq = ack[dir];
    p.Payload = std::span<const uint8_t>(payload.data(), payload.size());
    if (p.Payload.empty() && !(p.Flags & 0x002)) continue;  // never reaches reassembly
    sn::pushPacket(c, p, limit);
    for (auto& b : payload) b = 0xEE;  // the capture buffer is reused
    checkStream(c.request);
    checkStream(c.response);
    seq[dir] += uint32_t(len);
  }
  sn::pushFIN(c);
  return 0;
}
