// Fuzzes reassembly and the stream reader together, in two modes chosen by
// the first byte:
// - a script of segments (direction, flags, sequence, acknowledgement and
//   time steps, payload; pure acknowledgements run the acknowledgement and
//   time rules or give the front gap up) and of handler behaviour
//   (answers, reader operations, dropping consumed packets); after every
//   segment the stream invariants must hold;
// - an exchange of writes in turn, cut into segments that the input
//   reorders and repeats (whole or in part), after a SYN each way, through
//   both stages at once or one after the other (as on a worker); a
//   handler that takes every byte at once must then see each direction's
//   bytes exactly once, in order, unless a gap was given up on.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "agents/proto/tcp/stream/discard_log.h"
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

// A note that carries nothing: the stream only stores and delivers notes.
class EmptyNote : public sn::ConnectionNote {
 public:
  void DeliverTo(sn::TcpConnectionHandler&) const override {}
};

// Handler whose answers and reads come from the input.
class ScriptedHandler : public sn::TcpConnectionHandler {
 public:
  explicit ScriptedHandler(Input* in) : in_(in) {}
  void OnClear() override {}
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

// Takes every readable byte at once and keeps it, per direction.
class Collector : public sn::TcpConnectionHandler {
 public:
  std::vector<uint8_t> got[2];
  void OnClear() override {}
  void OnReset() override {}
  sn::DecoderResponse OnRequest(zq::agents::proto::pcap::pkt::PacketTime, sn::TcpReader& r) override {
    return take(r, 0);
  }
  sn::DecoderResponse OnResponse(zq::agents::proto::pcap::pkt::PacketTime, sn::TcpReader& r) override {
    return take(r, 1);
  }

 private:
  sn::DecoderResponse take(sn::TcpReader& r, int dir) {
    std::vector<uint8_t> b(r.PayloadStats().readableBytes);
    if (!r.Read(b).ok()) abort();
    got[dir].insert(got[dir].end(), b.begin(), b.end());
    return sn::DecoderResponse::kConsumed;
  }
};

// One segment through reassembly: both stages in one call, as on the
// capture task, or ordering first and each segment it hands on, saved,
// through the message logic after, as for a connection on a worker.
void push(sn::ReassemblyState& c, const TcpPacket& p, bool staged) {
  if (!staged) {
    sn::pushPacket(c, p, sn::kDefaultStreamLengthLimit);
    return;
  }
  std::vector<sn::OrderedSegment> ordered;
  sn::orderPacket(c, p, sn::kDefaultStreamLengthLimit, [&](const TcpPacket& s, bool gapBefore) {
    ordered.push_back({zq::agents::proto::pcap::pkt::SavedCopy(s), gapBefore});
  });
  for (const sn::OrderedSegment& s : ordered) sn::pushInOrder(c, s.packet, s.gapBefore, sn::kDefaultStreamLengthLimit);
}

int impairedExchange(Input& in) {
  sn::ReassemblyState c;
  const bool staged = in.byte() & 1;
  auto handler = std::make_unique<Collector>();
  Collector* col = handler.get();
  c.setHandler(std::move(handler));
  // Initial sequence numbers, near the wrap at times.
  uint32_t seq[2] = {0xFFFFE000u + uint32_t(in.byte()) * 64, 7u + (uint32_t(in.byte()) << 24)};
  for (int dir : {0, 1}) {
    TcpPacket syn;
    syn.IsRequest = dir == 0;
    syn.Flags = dir == 0 ? 0x002 : 0x012;
    syn.Seq = seq[dir] - 1;
    syn.AckSeq = dir == 0 ? 0 : seq[0];
    push(c, syn, staged);
  }
  const uint64_t gapsBefore = sn::ReassemblyGaps().skipped;
  std::vector<uint8_t> want[2];
  std::vector<TcpPacket> sent;
  const int turns = 1 + in.byte() % 12;
  for (int t = 0; t < turns; ++t) {
    for (int dir : {0, 1}) {
      const size_t n = 1 + (size_t(in.byte()) | size_t(in.byte()) << 8) % 6000;
      auto bytes = std::make_shared<std::vector<uint8_t>>(n);
      for (size_t i = 0; i < n; ++i) (*bytes)[i] = uint8_t(i * 7 + t * 13 + dir);
      want[dir].insert(want[dir].end(), bytes->begin(), bytes->end());
      std::vector<TcpPacket> segs;
      for (size_t at = 0; at < n;) {
        const size_t len = std::min<size_t>(n - at, 1 + size_t(in.byte()) * 6);
        TcpPacket p;
        p.IsRequest = dir == 0;
        p.Flags = 0x010;  // ACK: of everything the other side wrote before
        p.Seq = seq[dir] + uint32_t(at);
        p.AckSeq = seq[1 - dir];
        p.AdoptPayload(bytes, std::span<const uint8_t>(bytes->data() + at, len));
        segs.push_back(p);
        at += len;
      }
      seq[dir] += uint32_t(n);
      for (int k = in.byte() % 8; k > 0; --k) {
        const size_t i = in.byte() % segs.size();
        if (i + 1 < segs.size()) std::swap(segs[i], segs[i + 1]);
      }
      for (const TcpPacket& p : segs) {
        push(c, p, staged);
        sent.push_back(p);
        const uint8_t r = in.byte();
        if (r % 4 == 0) {
          // A repeat of an earlier segment, whole or from its middle on.
          TcpPacket again = sent[in.byte() % sent.size()];
          const size_t from = (r & 0x10) ? again.Payload.size() / 2 : 0;
          again.Seq += uint32_t(from);
          again.Payload = again.Payload.subspan(from);
          if (!again.Payload.empty()) push(c, again, staged);
        }
        checkStream(c.request());
        checkStream(c.response());
      }
    }
  }
  if (staged) {
    sn::dropHeld(c);
    sn::pushFIN(c);
  } else {
    sn::pushClose(c);
  }
  if (sn::ReassemblyGaps().skipped == gapsBefore && (col->got[0] != want[0] || col->got[1] != want[1])) abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t mode = in.byte();
  if (mode & 0x80) return impairedExchange(in);
  const int64_t limit = int64_t(mode % 8) - 2;  // small limits, 0 and negative
  sn::ReassemblyState c;
  c.setHandler(std::make_unique<ScriptedHandler>(&in));
  uint32_t seq[2] = {0xFFFFFF00u, 1000};
  uint32_t ack[2] = {7, 0xFFFFFFF0u};
  int64_t now = 1'700'000'000'000'000'000;
  std::vector<uint8_t> payload;
  while (in.n > 0) {
    const uint8_t ctl = in.byte();
    const int dir = ctl & 1;
    TcpPacket p;
    p.IsRequest = dir == 0;
    if ((ctl & 0x0A) == 0x0A) {
      p.Flags |= 0x001;  // FIN
    } else if (ctl & 0x02) {
      p.Flags |= 0x002;  // SYN
    }
    if (ctl & 0x04) seq[dir] += in.byte();
    if (ctl & 0x08) seq[dir] -= in.byte();
    if (ctl & 0x10) ack[dir] += in.byte();
    if (ctl & 0x20) c.conninfo().Store(std::make_shared<const EmptyNote>());
    const size_t len = (ctl >> 6) * (in.byte() % 9);
    payload.assign(len, 0);
    for (auto& b : payload) b = in.byte();
    p.Seq = seq[dir];
    p.AckSeq = ack[dir];
    p.Payload = std::span<const uint8_t>(payload.data(), payload.size());
    if (ctl & 0x10) now += int64_t(in.byte()) * 100'000'000;  // up to 25 s: past the hold time
    p.Timestamp = zq::agents::proto::pcap::pkt::PacketTime(std::chrono::nanoseconds(now));
    if (p.Payload.empty() && !(p.Flags & 0x003)) {
      // A pure acknowledgement: the connection table runs its rules only
      // while something is held, or gives the front gap up (quiet
      // connection, the process's budget).
      const sn::DirectionOrder& held = c.order(dir == 0);
      if (held.held.empty()) continue;
      sn::PushResult r;
      if (ctl & 0x20) {
        r = sn::pushOrdered(c, limit, [&](sn::InOrderSink sink) {
          sn::giveUpGap(c, dir == 0, sn::GapReason::kHeldBudget, sink);
          return false;
        });
      } else {
        r = sn::pushOrdered(c, limit, [&](sn::InOrderSink sink) {
          sn::orderAck(c, p, limit, sink);
          return false;
        });
      }
      if (r.closed) break;
      checkStream(c.request());
      checkStream(c.response());
      continue;
    }
    if (sn::pushPacket(c, p, limit).closed) break;  // the connection ends
    for (auto& b : payload) b = 0xEE;  // the capture buffer is reused
    checkStream(c.request());
    checkStream(c.response());
    seq[dir] += uint32_t(len);
  }
  sn::pushClose(c);
  return 0;
}
