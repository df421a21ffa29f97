/*
 * Tests TcpReader over hand-built tcpStream values: makeStream turns (Seq, AckSeq, payload)
 * triples into saved packets, and each test puts a reader on the stream and checks the bytes
 * returned, the ReadStatus and the Offset {packetIx, packetOffset} left behind. The cases pin down
 * that a readable run ends at a sequence gap or a change of AckSeq and continues across the 32-bit
 * sequence wrap. They also show that a short Read reports how much was there without moving the
 * offset. The last tests cover how DropConsumedPackets, AppendData and validateStream keep offsets
 * and payload ownership consistent.
 */
#include "agents/proto/tcp/stream/tcp_reader.h"

#include <gtest/gtest.h>

#include <numeric>
#include "process/fault.h"

namespace zq::agents::proto::tcp::stream {
namespace {

using pcap::pkt::TcpPacket;

// A stream of saved packets; each entry is (Seq, AckSeq, payload).
struct Seg {
  uint32_t seq;
  uint32_t ack;
  std::vector<uint8_t> bytes;
};

// Payload first points into the caller's Seg vector; Save() is called before the packet is stored
// because the stream's invariant asks that packets own their payload as a saved copy.
tcpStream makeStream(const std::vector<Seg>& segs) {
  tcpStream s;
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

// Consecutive byte values from `from`, e.g. iota(3, 7) is {7, 8, 9}; values past 255 wrap by
// uint8_t arithmetic.
std::vector<uint8_t> iota(size_t n, uint8_t from) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Two packets: Seq 1000 with 10 bytes (0..9), then 5 bytes (10..14) at
// `secondSeq` with `secondAck`.
tcpStream twoPackets(uint32_t secondSeq = 1010, uint32_t secondAck = 7) {
  // With the defaults the second packet starts where the first ends (1000 + 10 = 1010) with the
  // same AckSeq 7, so both form one 15-byte run; changing either argument cuts the run after the
  // first packet.
  return makeStream({{1000, 7, iota(10, 0)}, {secondSeq, secondAck, iota(5, 10)}});
}

TEST(TcpReader, ReadAcrossPacketsAndFailWithoutMoving) {
  auto s = twoPackets();
  TcpReader r(&s);
  uint8_t buf[16];
  // Asking for 16 of 15 readable bytes copies all 15 but answers kNeedMore and leaves the offset
  // at {0, 0}, so the caller can retry once more data arrives.
  auto res = r.Read(std::span<uint8_t>(buf, 16));
  EXPECT_EQ(res.count, 15u);
  EXPECT_EQ(res.status, ReadStatus::kNeedMore);
  EXPECT_EQ(r.GetOffset(), (Offset{0, 0}));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(buf[i], i);

  res = r.Read(std::span<uint8_t>(buf, 15));
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.count, 15u);
  // After 10 + 5 bytes the offset is {1, 5}, the end of packet 1, not {2, 0}.
  EXPECT_EQ(r.GetOffset(), (Offset{1, 5}));
  // At the end ReadByte yields nothing, while an empty Read still succeeds with zero bytes.
  EXPECT_FALSE(r.ReadByte().has_value());
  EXPECT_TRUE(r.Read(std::span<uint8_t>()).ok());
}

TEST(TcpReader, ExactPacketEndThenNextPacket) {
  auto s = twoPackets();
  TcpReader r(&s);
  uint8_t buf[10];
  ASSERT_TRUE(r.Read(buf).ok());
  // Reading exactly the first packet's 10 bytes stops at {0, 10} rather than {1, 0}; the next byte
  // then comes from packet 1 and leaves {1, 1}.
  EXPECT_EQ(r.GetOffset(), (Offset{0, 10}));
  EXPECT_EQ(r.ReadByte(), 10);
  EXPECT_EQ(r.GetOffset(), (Offset{1, 1}));
}

TEST(TcpReader, RunEndsAtGapOrOtherAck) {
  struct Case {
    const char* name;
    uint32_t seq, ack;
    PayloadStatsResult stats;
    uint32_t readable;
  };
  // A second Seq of 1011 (one byte past 1010) or an AckSeq of 8 cuts the run after the first
  // packet: only 10 bytes are readable and the middle stats value drops from 2 to 1 while the
  // first stays 2.
  const Case cases[] = {
      {"contiguous", 1010, 7, {2, 2, 15}, 15},
      {"gap", 1011, 7, {2, 1, 10}, 10},
      {"other ack", 1010, 8, {2, 1, 10}, 10},
  };
  for (const auto& c : cases) {
    auto s = twoPackets(c.seq, c.ack);
    TcpReader r(&s);
    EXPECT_EQ(r.PayloadStats(), c.stats) << c.name;
    uint8_t buf[15];
    // Peek copies whatever the run holds (10 or 15 bytes) and is ok only when the whole 15-byte
    // buffer is filled.
    auto res = r.Peek(buf);
    EXPECT_EQ(res.count, c.readable) << c.name;
    EXPECT_EQ(res.ok(), c.readable == 15) << c.name;
    uint8_t eleven[11];
    // An 11-byte Read needs one byte past the first packet, so it succeeds only when the run
    // continues into the second.
    EXPECT_EQ(r.Read(eleven).ok(), c.readable == 15) << c.name;
  }
}

TEST(TcpReader, RunContinuesAcrossSequenceWrap) {
  // 0xFFFFFFFC + 4 wraps to 0 modulo 2^32, so the packet at Seq 0 is contiguous and bytes 0..7
  // read as one little-endian value.
  auto s = makeStream({{0xFFFFFFFC, 1, iota(4, 0)}, {0, 1, iota(4, 4)}});
  TcpReader r(&s);
  EXPECT_EQ(r.ReadUnsignedInt_le(8), 0x0706050403020100ull);
}

TEST(TcpReader, PayloadStatsPositions) {
  auto s = twoPackets();
  TcpReader r(&s);
  // At {0, 10} only packet 1 is left, giving {1, 1, 5}; at {1, 5} and at {2, 0}, one past the last
  // packet, nothing is left and all counts are zero.
  r.SetOffset({0, 10});
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{1, 1, 5}));
  r.SetOffset({1, 5});
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
  r.SetOffset({2, 0});
  EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
}

TEST(TcpReader, InPacketIsTheRestOfTheCurrentPacketOnly) {
  auto s = twoPackets();
  struct Case {
    Offset at;
    std::vector<uint8_t> want;
  };
  // InPacket returns only the unread tail of the current packet, never bytes of the next one even
  // when the run continues, and leaves the offset unchanged.
  const Case cases[] = {
      {{0, 0}, iota(10, 0)},
      {{0, 7}, iota(3, 7)},
      {{0, 10}, {}},  // the run goes on in the next packet, this one is done
      {{1, 2}, iota(3, 12)},
      {{2, 0}, {}},
  };
  for (const auto& c : cases) {
    TcpReader r(&s);
    r.SetOffset(c.at);
    const auto in = r.InPacket();
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.end()), c.want) << c.at.packetIx << "," << c.at.packetOffset;
    EXPECT_EQ(r.GetOffset(), c.at);
  }
  // A default-constructed reader has no stream and yields an empty span.
  EXPECT_TRUE(TcpReader().InPacket().empty());
}

TEST(TcpReader, ReadUnsignedIntLe) {
  auto s = makeStream({{1, 0, {1, 2}}, {3, 0, {3, 4, 5, 6, 7, 8, 9, 10}}});
  TcpReader r(&s);
  // Reading zero bytes yields 0 without failing while data remains.
  EXPECT_EQ(r.ReadUnsignedInt_le(0), 0u);
  // Bytes 1, 2 (packet 0) and 3 (packet 1) read little-endian as 1 + 2*256 + 3*65536 = 197121,
  // leaving the offset at {1, 1}.
  EXPECT_EQ(r.ReadUnsignedInt_le(3), 197121u);
  EXPECT_EQ(r.GetOffset(), (Offset{1, 1}));
  // Seven bytes are left: asking for more fails and stays.
  EXPECT_FALSE(r.ReadUnsignedInt_le(8).has_value());
  EXPECT_EQ(r.GetOffset(), (Offset{1, 1}));
  // The remaining bytes 4..10 form 0x0A090807060504, which is the 8-byte constant shifted right by
  // 8 to drop its low zero byte.
  EXPECT_EQ(r.ReadUnsignedInt_le(7), 0x0A09080706050400ull >> 8);
  // At the end of the stream even n = 0 reports end of input.
  EXPECT_FALSE(r.ReadUnsignedInt_le(0).has_value());

  // Bytes beyond the eighth are consumed but do not change the value.
  auto s2 = makeStream({{0, 0, iota(10, 1)}});
  TcpReader r2(&s2);
  // All ten bytes 1..10 are consumed, ending at {0, 10}, but only the first eight make up the
  // value 0x0807060504030201.
  EXPECT_EQ(r2.ReadUnsignedInt_le(10), 0x0807060504030201ull);
  EXPECT_EQ(r2.GetOffset(), (Offset{0, 10}));
}

TEST(TcpReader, ReadCString) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    bool takeAll;
    std::optional<std::string> want;
    Offset after;
  };
  const std::vector<uint8_t> abc0x{'a', 'b', 'c', 0, 'x'};
  // The zero is consumed but not returned ("abc" leaves {0, 4}). With no zero in the contiguous
  // run the answer is nullopt and the offset stays, unless takeAll returns every run byte. A zero
  // behind the gap at Seq 3 (after 2 bytes at 0) is never reached.
  const Case cases[] = {
      {"text and zero", {{0, 0, abc0x}}, false, "abc", {0, 4}},
      {"zero at position", {{0, 0, {0, 'x'}}}, false, "", {0, 1}},
      {"zero in next packet", {{0, 0, {'a', 'b'}}, {2, 0, {'c', 0}}}, false, "abc", {1, 2}},
      {"no zero", {{0, 0, {'a', 'b'}}}, false, std::nullopt, {0, 0}},
      {"no zero take all", {{0, 0, {'a', 'b'}}, {2, 0, {'c'}}}, true, "abc", {1, 1}},
      {"zero behind a gap", {{0, 0, {'a', 'b'}}, {3, 0, {0}}}, false, std::nullopt, {0, 0}},
      {"empty take all", {}, true, "", {0, 0}},
  };
  for (const auto& c : cases) {
    auto s = makeStream(c.segs);
    TcpReader r(&s);
    EXPECT_EQ(r.ReadCString(c.takeAll), c.want) << c.name;
    EXPECT_EQ(r.GetOffset(), c.after) << c.name;
  }
}

TEST(TcpReader, ReadBytesAndSkipBytes) {
  auto s = makeStream({{0, 0, {'a', ';'}}, {2, 0, {'b', 'c', ';', 'd'}}});
  TcpReader r(&s);
  // ReadBytes returns the bytes up to and including the delimiter and stops right after it at {0,
  // 2}.
  EXPECT_EQ(r.ReadBytes(';'), "a;");
  EXPECT_EQ(r.GetOffset(), (Offset{0, 2}));
  // SkipBytes consumes the same kind of span and returns its length: 'b', 'c', ';' is 3 bytes,
  // ending at {1, 3}.
  EXPECT_EQ(r.SkipBytes(';'), 3u);
  EXPECT_EQ(r.GetOffset(), (Offset{1, 3}));
  // Only 'd' is left and it holds no ';': ReadBytes yields nullopt and SkipBytes 0, neither moving
  // the offset.
  EXPECT_EQ(r.ReadBytes(';'), std::nullopt);
  EXPECT_EQ(r.SkipBytes(';'), 0u);
  EXPECT_EQ(r.GetOffset(), (Offset{1, 3}));
}

TEST(TcpReader, SeekAndCanSeek) {
  auto s = twoPackets();
  TcpReader r(&s);
  uint8_t buf[8];
  ASSERT_TRUE(r.Read(buf).ok());
  // After reading 8 bytes, seeking 5 from the start succeeds with count 5 and lands at {0, 5}.
  auto res = r.Seek(5, kSeekStart);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.count, 5u);
  EXPECT_EQ(r.GetOffset(), (Offset{0, 5}));
  EXPECT_EQ(r.Seek(3, kSeekCurrent).count, 3u);
  EXPECT_EQ(r.GetOffset(), (Offset{0, 8}));
  // Too far from here: stays.
  res = r.Seek(100, kSeekCurrent);
  EXPECT_EQ(res.count, 7u);
  EXPECT_EQ(res.status, ReadStatus::kNeedMore);
  EXPECT_EQ(r.GetOffset(), (Offset{0, 8}));
  // Too far from the start: left at the start.
  res = r.Seek(100, kSeekStart);
  EXPECT_EQ(res.count, 15u);
  EXPECT_EQ(res.status, ReadStatus::kNeedMore);
  EXPECT_EQ(r.GetOffset(), (Offset{0, 0}));
  ASSERT_TRUE(r.Read(buf).ok());
  // A whence of 2 is answered with count 0 and kNeedMore, and the offset stays at {0, 8}.
  res = r.Seek(1, 2);
  EXPECT_EQ(res.count, 0u);
  EXPECT_EQ(res.status, ReadStatus::kNeedMore);
  EXPECT_EQ(r.GetOffset(), (Offset{0, 8}));

  EXPECT_EQ(r.CanSeek(100, kSeekStart), ReadStatus::kOk);
  EXPECT_EQ(r.CanSeek(100, kSeekCurrent), ReadStatus::kNeedMore);
  // 7 from {0, 8} reaches exactly the end of the 15 bytes and is kOk; whence 5 is kNeedMore; none
  // of these CanSeek calls moves the offset.
  EXPECT_EQ(r.CanSeek(7, kSeekCurrent), ReadStatus::kOk);
  EXPECT_EQ(r.CanSeek(0, 5), ReadStatus::kNeedMore);
  EXPECT_EQ(r.GetOffset(), (Offset{0, 8}));
}

TEST(TcpReader, AppendDataReadsAsOneRunAndOwnsBytes) {
  tcpStream s;
  std::vector<uint8_t> a{1, 2, 3};
  const uint8_t* aData = a.data();
  // AppendData numbers each chunk from where the previous one ends (Seq 0, then 3), so appended
  // chunks form one run, and the moved vector's buffer becomes the payload.
  AppendData(s, std::move(a));
  AppendData(s, std::vector<uint8_t>{4, 5, 6, 7});
  ASSERT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(s.packets[0].Seq, 0u);
  EXPECT_EQ(s.packets[1].Seq, 3u);
  EXPECT_TRUE(s.packets[0].Saved);
  EXPECT_EQ(s.packets[0].Payload.data(), aData);  // taken over, not copied
  TcpReader r(&s);
  uint8_t buf[7];
  ASSERT_TRUE(r.Read(buf).ok());
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(TcpReader, DropConsumedPackets) {
  auto s = makeStream({{0, 0, {1, 2}}, {2, 0, {3, 4}}, {4, 0, {5, 6}}});
  TcpReader r(&s);
  // Nothing is consumed at {0, 0}, so nothing is dropped.
  EXPECT_EQ(r.DropConsumedPackets(), 0u);
  uint8_t buf[3];
  ASSERT_TRUE(r.Read(buf).ok());
  EXPECT_EQ(r.GetOffset(), (Offset{1, 1}));
  // At {1, 1} packet 0 is fully consumed; dropping it shifts the packet index down by one, to {0,
  // 1}.
  EXPECT_EQ(r.DropConsumedPackets(), 1u);
  EXPECT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(r.GetOffset(), (Offset{0, 1}));
  EXPECT_EQ(r.ReadByte(), 4);
  EXPECT_EQ(r.ReadByte(), 5);
  EXPECT_EQ(r.DropConsumedPackets(), 1u);
  EXPECT_EQ(r.ReadByte(), 6);
  // After reading 6 the offset is at the end of the only packet left; that packet is kept, so 0
  // are dropped.
  EXPECT_EQ(r.DropConsumedPackets(), 0u);  // the current packet stays
  EXPECT_EQ(s.packets.size(), 1u);
}

TEST(TcpReader, ValidateStream) {
  auto s = twoPackets();
  // Valid offsets reach {len(packets), 0} and, within a packet, its payload length; beyond that
  // validateStream throws process::Fault with the messages below.
  EXPECT_NO_THROW(validateStream(s, {2, 0}));
  EXPECT_NO_THROW(validateStream(s, {1, 5}));
  EXPECT_NO_THROW(validateStream(s, {0, 0}));
  struct Case {
    Offset at;
    const char* message;
  };
  const Case cases[] = {
      {{2, 1}, "validateStream ix=2 > len(packets)=2 ; ofs=1"},
      {{3, 0}, "validateStream ix=3 > len(packets)=2 ; ofs=0"},
      {{1, 6}, "validateStream ix=1 len(packets)=2 ; ofs=6 > len(payload)=5"},
  };
  for (const auto& c : cases) {
    try {
      validateStream(s, c.at);
      // Getting here means no Fault was thrown.
      ADD_FAILURE() << c.message;
    } catch (const process::Fault& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(TcpReader, EmptyAndNullStreams) {
  tcpStream s;
  // A reader with no stream and one on an empty stream behave alike: reads ask for more, stats are
  // zero, ReadCString(true) gives "" and nothing is dropped.
  for (TcpReader r : {TcpReader(), TcpReader(&s)}) {
    uint8_t b[1];
    EXPECT_EQ(r.Read(b).status, ReadStatus::kNeedMore);
    EXPECT_FALSE(r.ReadByte());
    EXPECT_EQ(r.PayloadStats(), (PayloadStatsResult{0, 0, 0}));
    EXPECT_EQ(r.ReadCString(true), "");
    EXPECT_EQ(r.SkipBytes(0), 0u);
    EXPECT_EQ(r.DropConsumedPackets(), 0u);
  }
}

}  // namespace
}  // namespace zq::agents::proto::tcp::stream
