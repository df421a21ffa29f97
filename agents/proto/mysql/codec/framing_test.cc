/*
 * Tests for the framing functions, run over TcpReader streams built from raw segments. They cover
 * oversized and empty headers, packet-type peeks, an OK packet split across segments, the detailed
 * extraction errors, statement close and prepare replies, length-encoded integers and strings, and
 * TLS records. Most failing calls are also checked to leave the reader at offset zero, which is
 * the rollback contract the decoder depends on.
 */
#include <gtest/gtest.h>

#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/testing/streams.h"
#include "agents/proto/tcp/stream/tcp_reader.h"

namespace zq::agents::proto::mysql {
namespace {

using testing::Cat;
using testing::MakeStream;
using testing::Pkt;
using testing::Segment;
using tcp::stream::TcpReader;

TEST(Framing, BoundaryLengths) {
  // 0xFFFFFC is the longest payload followed; 0xFFFFFD..0xFFFFFF are not.
  Segment big(4 + 0xFFFFFC, 'a');
  // The header is a 3-byte little-endian length (FC FF FF gives 0xFFFFFC) followed by sequence id
  // 0; the payload is wholly present, so it is framed and skipped in full.
  big[0] = 0xFC, big[1] = 0xFF, big[2] = 0xFF, big[3] = 0;
  auto s = MakeStream({big});
  TcpReader r(&s);
  EXPECT_TRUE(HasPacket(r));
  EXPECT_EQ(SkipPacket(r), 0xFFFFFCu);

  // Each oversized header has three payload bytes behind it, so every failure below comes from the
  // length check and not from missing bytes.
  for (uint8_t low : {0xFD, 0xFE, 0xFF}) {
    Segment hdr = {low, 0xFF, 0xFF, 0, 'x', 'y', 'z'};
    auto t = MakeStream({hdr});
    TcpReader r2(&t);
    std::vector<uint8_t> payload;
    uint32_t rest;
    uint8_t first[1];
    EXPECT_FALSE(HasPacket(r2));
    EXPECT_EQ(SkipPacket(r2), 0u);
    EXPECT_TRUE(ExtractPacket(r2).empty());
    EXPECT_EQ(ExtractPacketDetailed(r2, true, 0, &payload), Errc::kPayloadInvalidLength);
    EXPECT_EQ(extractPacketHdrExtraLen(r2, first, &rest), Errc::kNotThis);
    // None of the five calls moved the reader.
    EXPECT_EQ(r2.GetOffset(), tcp::stream::Offset{});
  }
}

TEST(Framing, LoneHeaderAndPeeks) {
  // The header announces 5 payload bytes but none follow, so the type peek, which needs the fifth
  // byte, gives kNeedMore.
  auto s = MakeStream({{5, 0, 0, 0}});
  TcpReader r(&s);
  MySQLPacketType t;
  EXPECT_FALSE(HasPacket(r));
  EXPECT_EQ(SkipPacket(r), 0u);
  EXPECT_EQ(PeekPktType(r, &t), Errc::kNeedMore);

  struct Case {
    Segment payload;
    MySQLPacketType want;
  } cases[] = {
      {{0x00, 0, 0, 2, 0, 0, 0}, MySQLPacketType::kOk},
      {{0xFE, 0, 0, 2, 0}, MySQLPacketType::kEof},
      {{0xFE, 1, 2, 3, 4, 5, 6, 7, 8}, MySQLPacketType::kOther},  // 9 bytes: a row
      {{0xFB, 'f'}, MySQLPacketType::kLocalInfile},
      {{0xFF, 1, 2}, MySQLPacketType::kErr},
      {{0x03, 'd', 'e', 'f'}, MySQLPacketType::kOther},
  };
  // Pkt adds the header. 0xFE with a 5-byte payload is kEof, but with 9 bytes it is kOther,
  // because PacketTypeOf requires a length below 9.
  for (auto& c : cases) {
    auto st = MakeStream({Pkt(c.payload)});
    TcpReader rr(&st);
    ASSERT_EQ(PeekPktType(rr, &t), Errc::kOk);
    EXPECT_EQ(t, c.want);
    EXPECT_EQ(rr.GetOffset(), tcp::stream::Offset{});
  }
}

TEST(Framing, OkPacketAcrossSegmentsLeavesReaderBehindIt) {
  // The payload is 0x00, 1 affected row, insert id 0, status 2, warnings 0, then 13 text bytes, so
  // 20 bytes in all (24 with the header).
  Segment ok = Pkt(Cat({{0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}, Segment(13, 'i')}));
  Segment next = Pkt({0x03, 'x', 'y'});
  Segment all = Cat({ok, next});
  // Split inside the header, inside the fields and inside the status text.
  for (size_t cut : {2, 7, 15}) {
    // A cut at 2 falls in the header, 7 in the fields and 15 in the status text.
    auto s = MakeStream({Segment(all.begin(), all.begin() + long(cut)), Segment(all.begin() + long(cut), all.end())});
    TcpReader r(&s);
    okPacket p;
    ASSERT_EQ(ExtractOkPacket(r, &p), Errc::kOk) << cut;
    EXPECT_EQ(p.rowsAffected, 1u);
    EXPECT_EQ(p.statusFlags, 2u);
    uint8_t c = 0;
    // Seeing the next packet's 0x03 shows that the status text was consumed too.
    ASSERT_EQ(PeekPktCommand(r, &c), Errc::kOk);
    EXPECT_EQ(c, 0x03);
  }
  // Cut short: nothing is consumed.
  auto s = MakeStream({Segment(ok.begin(), ok.end() - 1)});
  TcpReader r(&s);
  okPacket p;
  EXPECT_EQ(ExtractOkPacket(r, &p), Errc::kNeedMore);
  EXPECT_EQ(r.GetOffset(), tcp::stream::Offset{});
}

TEST(Framing, DetailedChecks) {
  std::vector<uint8_t> payload;
  uint32_t want = 0, surplus = 0;
  // After the first header, 4 + 5 bytes are readable: want 4, surplus 5.
  auto two = MakeStream({Cat({Pkt({0x03, 'a', 'b', 'c'}), Pkt({0x0e})})});
  TcpReader r(&two);
  EXPECT_EQ(ExtractPacketDetailed(r, false, 0, &payload, &want, &surplus), Errc::kTrailingBytes);
  EXPECT_EQ(TrailingBytesText(want, surplus), "want to read 4, and 5 bytes remain in reader");
  // A maxLength of 3 is below the length of 4; the reader did not move, so the next call still
  // succeeds.
  EXPECT_EQ(ExtractPacketDetailed(r, true, 3, &payload), Errc::kPayloadTooLong);
  ASSERT_EQ(ExtractPacketDetailed(r, true, 0, &payload), Errc::kOk);
  EXPECT_EQ(payload, (Segment{0x03, 'a', 'b', 'c'}));
  auto empty = MakeStream({{0, 0, 0, 0}});
  TcpReader e(&empty);
  EXPECT_EQ(ExtractPacketDetailed(e, true, 0, &payload), Errc::kPayloadInvalidLength);
}

TEST(Framing, StatementCloseAndPrepareReply) {
  uint32_t id = 0;
  // Command byte 25, then statement id 9 as 32-bit little-endian.
  auto close = MakeStream({Pkt({25, 9, 0, 0, 0})});
  TcpReader r(&close);
  ASSERT_EQ(extractPrepstmtCloseRequest(r, &id), Errc::kOk);
  EXPECT_EQ(id, 9u);
  auto other = MakeStream({Pkt({26, 9, 0, 0, 0})});
  TcpReader o(&other);
  EXPECT_EQ(extractPrepstmtCloseRequest(o, &id), Errc::kUnexpectedValue);
  auto shortClose = MakeStream({Pkt({25, 9, 0})});
  TcpReader sc(&shortClose);
  // A 3-byte payload is rejected by the length check before ExtractShort runs.
  EXPECT_EQ(extractPrepstmtCloseRequest(sc, &id), Errc::kNotThis);
  auto longPrep = MakeStream({Pkt(Segment(13, 0))});
  TcpReader lp(&longPrep);
  PrepareOk ok;
  // 13 bytes exceed the 12-byte buffer.
  EXPECT_EQ(ExtractPrepareOKPacket(lp, &ok), Errc::kPayloadTooLong);
}

TEST(Framing, LengthEncodedAndStrings) {
  auto s = MakeStream({{0xFB, 0xFC, 0x01}, {0x02, 3, 'a', 'b', 'c', 'x', 0}});
  TcpReader r(&s);
  uint64_t v;
  EXPECT_EQ(ExtractLengthEncodedInteger(r, &v), Errc::kNotLengthEncoded);
  EXPECT_EQ(ErrorText(Errc::kNotLengthEncoded), "Unsupported - not RLEint");
  // The failed call did not move, so the 0xFB is stepped over by hand.
  r.Seek(1, tcp::stream::kSeekCurrent);
  // 0xFC announces two little-endian bytes, 0x01 and 0x02, the second in the next segment: 0x0201.
  ASSERT_EQ(ExtractLengthEncodedInteger(r, &v), Errc::kOk);  // across the segment boundary
  EXPECT_EQ(v, 0x0201u);
  EXPECT_EQ(extractPascalString(r), "abc");
  EXPECT_EQ(extractCString(r), "x");
  // Nothing is readable any more.
  EXPECT_EQ(extractPascalString(r), std::nullopt);
  Segment z = {'a', 'b', 0, 'c'};
  auto cut = CutAtZero(z);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2u);
  EXPECT_FALSE(CutAtZero(Segment{'a'}));
}

TEST(Tls, RecordsAtTheReader) {
  // The last two header bytes announce a 3-byte body, so each record is 8 bytes.
  Segment rec = {22, 3, 1, 0, 3, 1, 2, 3};
  auto two = MakeStream({Cat({rec, rec})});
  TcpReader r(&two);
  // The first record has another behind it (1); the second ends the readable bytes (2).
  EXPECT_EQ(_isSslPacket(r), 1);
  EXPECT_EQ(_isSslPacket(r), 2);
  auto empty = MakeStream({{22, 3, 1, 0, 0}});
  TcpReader e(&empty);
  EXPECT_EQ(_isSslPacket(e), 0);
  auto cut = MakeStream({{22, 3, 1, 0, 9, 1}});
  TcpReader c(&cut);
  // The header announces 9 body bytes but only 1 is present, so nothing is consumed.
  EXPECT_EQ(_isSslPacket(c), 0);
  EXPECT_EQ(c.GetOffset(), tcp::stream::Offset{});
}

}  // namespace
}  // namespace zq::agents::proto::mysql
