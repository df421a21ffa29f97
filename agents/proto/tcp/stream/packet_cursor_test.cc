/*
 * Checks that PacketCursor answers exactly as TcpReader does. Each test builds small streams from
 * segments and puts a reader at every position a reader can stand at. It then runs the same
 * operation on the reader and on a cursor made from it. Single operations, random chains of
 * operations, and empty or null streams are compared by result text, copied bytes and position.
 */
#include "agents/proto/tcp/stream/packet_cursor.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zq::agents::proto::tcp::stream {
namespace {

using pcap::pkt::TcpPacket;

struct Seg {
  uint32_t seq;
  uint32_t ack;
  std::vector<uint8_t> bytes;
};

tcpStream makeStream(const std::vector<Seg>& segs) {
  tcpStream s;
  // One packet per Seg, in the given order, so packet index i is segs[i].
  for (const auto& g : segs) {
    TcpPacket p;
    p.Seq = g.seq;
    p.AckSeq = g.ack;
    p.Payload = std::span<const uint8_t>(g.bytes.data(), g.bytes.size());
    p.Save();
    s.packets.push_back(p);
  }
  return s;
}

// Streams whose runs end in each way a run can: at the stream's end, at a
// gap, at another acknowledgement; with an empty packet inside the run and
// zero bytes for the C strings.
struct StreamCase {
  const char* name;
  std::vector<Seg> segs;
};
// "gap" leaves one byte missing (100+3 ends at 103, the next starts at 104), and "other ack"
// changes the acknowledgement from 1 to 2 between packets.
const std::vector<StreamCase>& streams() {
  static const std::vector<StreamCase> cases = {
      {"one packet", {{100, 1, {1, 0, 3, 4, 5}}}},
      {"contiguous", {{100, 1, {1, 2, 3}}, {103, 1, {4, 0}}, {105, 1, {6, 7, 8, 9}}}},
      {"gap", {{100, 1, {1, 2, 3}}, {104, 1, {5, 0}}}},
      {"other ack", {{100, 1, {1, 2}}, {102, 2, {3, 4}}}},
      {"empty inside", {{100, 1, {1, 2}}, {102, 1, {}}, {102, 1, {0, 4}}}},
  };
  return cases;
}

// Every position a reader can stand at: each offset of each packet.
std::vector<Offset> positions(const tcpStream& s) {
  std::vector<Offset> out;
  for (uint32_t i = 0; i < s.packets.size(); ++i) {
    // o runs up to the payload size, so the end of each packet is included: "one packet" gives
    // offsets 0 to 5.
    for (uint32_t o = 0; o <= s.packets[i].Payload.size(); ++o) out.push_back({i, o});
  }
  // The position just past the last packet, where nothing is readable; "one packet" thus yields 7
  // positions.
  out.push_back({uint32_t(s.packets.size()), 0});
  return out;
}

enum class Op { kPeek, kRead, kHas, kSkip, kReadable, kCString, kCStringAll };
constexpr Op kOps[] = {Op::kPeek, Op::kRead, Op::kHas, Op::kSkip, Op::kReadable, Op::kCString, Op::kCStringAll};

// One operation on both; what it answered, as text, and the bytes it copied.
template <class R>
std::string apply(R& r, Op op, uint32_t n) {
  // Bytes an operation leaves unwritten keep 0xEE, so a short or failed copy shows up in the
  // returned text.
  std::vector<uint8_t> buf(n, 0xEE);
  switch (op) {
    case Op::kPeek: {
      const ReadResult res = r.Peek(buf);
      return std::to_string(res.count) + "/" + std::to_string(res.ok()) + "/" + std::string(buf.begin(), buf.end());
    }
    case Op::kRead: {
      const ReadResult res = r.Read(buf);
      return std::to_string(res.count) + "/" + std::to_string(res.ok()) + "/" + std::string(buf.begin(), buf.end());
    }
    case Op::kHas: return std::to_string(r.Has(n));
    case Op::kSkip: return std::to_string(r.Skip(n));
    case Op::kReadable: return std::to_string(r.ReadableBytes());
    case Op::kCString:
    case Op::kCStringAll: {
      const auto s = r.ReadCString(op == Op::kCStringAll);
      return s ? "[" + *s + "]" : "none";
    }
  }
  return "";
}

TEST(PacketCursor, EachOperationAnswersAsTheReader) {
  for (const auto& c : streams()) {
    tcpStream s = makeStream(c.segs);
    for (const Offset at : positions(s)) {
      for (const Op op : kOps) {
        for (uint32_t n = 0; n <= 12; ++n) {
          TcpReader r(&s);
          r.SetOffset(at);
          // The cursor is built before the reader moves and keeps its own TcpReader in base_, so
          // both start at `at`.
          PacketCursor k(r);
          const std::string want = apply(r, op, n);
          EXPECT_EQ(apply(k, op, n), want) << c.name << " at " << at.packetIx << "," << at.packetOffset
                                           << " op " << int(op) << " n " << n;
          // The cursor's position is only visible through Reader(), which adds its pointer step to
          // base_.
          EXPECT_EQ(k.Reader().GetOffset(), r.GetOffset())
              << c.name << " at " << at.packetIx << "," << at.packetOffset << " op " << int(op) << " n " << n;
        }
      }
    }
  }
}

TEST(PacketCursor, SequencesCrossingPacketsStayInStep) {
  // The cursor takes up each packet it moves into: long chains of
  // operations from every start keep the two in step.
  std::mt19937 rng(7);
  for (const auto& c : streams()) {
    tcpStream s = makeStream(c.segs);
    for (const Offset at : positions(s)) {
      for (int round = 0; round < 20; ++round) {
        TcpReader r(&s);
        r.SetOffset(at);
        PacketCursor k(r);
        for (int step = 0; step < 12; ++step) {
          const Op op = kOps[rng() % std::size(kOps)];
          // Small counts keep most steps inside a packet while long chains still cross packets.
          const uint32_t n = rng() % 5;
          ASSERT_EQ(apply(k, op, n), apply(r, op, n)) << c.name << " round " << round << " step " << step;
          ASSERT_EQ(k.Reader().GetOffset(), r.GetOffset()) << c.name << " round " << round << " step " << step;
          // InPacket must also agree, so the packet the cursor has taken up matches the reader's.
          ASSERT_EQ(std::vector<uint8_t>(k.InPacket().begin(), k.InPacket().end()),
                    std::vector<uint8_t>(r.InPacket().begin(), r.InPacket().end()));
        }
      }
    }
  }
}

TEST(PacketCursor, EmptyAndNullStreams) {
  tcpStream s;
  // One reader has no stream and the other has a stream with no packets; both give the cursor an
  // empty packet span.
  for (TcpReader r : {TcpReader(), TcpReader(&s)}) {
    PacketCursor k(r);
    uint8_t b[1];
    EXPECT_EQ(k.Peek(b).status, ReadStatus::kNeedMore);
    EXPECT_FALSE(k.Skip(1));
    EXPECT_TRUE(k.Skip(0));
    EXPECT_EQ(k.ReadableBytes(), 0u);
    // With nothing to read, ReadCString(true) is expected to return an empty string rather than
    // nothing.
    EXPECT_EQ(k.ReadCString(true), "");
    EXPECT_TRUE(k.InPacket().empty());
  }
}

}  // namespace
}  // namespace zq::agents::proto::tcp::stream
