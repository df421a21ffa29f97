// The codec over bytes the caller holds: bytes in, (bytes consumed,
// message) or one of the three kinds of failure out, and nothing consumed
// on failure.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agents/proto/mysql/codec/byte_source.h"
#include "agents/proto/mysql/codec/framing.h"
#include "agents/proto/mysql/codec/login.h"
#include "agents/proto/mysql/testing/packets.h"

namespace zq::agents::proto::mysql {
namespace {

using B = testing::Buf;
using testing::Cat;
using testing::Pkt;
using testing::Z;

// An OK payload of exactly 7 bytes: marker 0x00, one affected row, last insert id 0, status flags
// 2, then two zero bytes of warnings.
const B kOk = {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00};
// An ERR payload: marker 0xFF, code 0x047A little-endian (1146), the '#' marker and a
// five-character SQL state, then the message.
const B kErr = Cat({{0xFF, 0x7A, 0x04, '#', '4', '2', 'S', '0', '2'}, Z("no table")});
// A 5-byte EOF payload: marker 0xFE, zero warnings, status flags 2.
const B kEof = {0xFE, 0x00, 0x00, 0x02, 0x00};

// Each case runs one extractor over its own bytes and checks both the result and Consumed(); every
// failing case expects 0 consumed, even when whole packets come before the cut.
TEST(SpanSource, FramingConsumesWholePacketsOrNothing) {
  using Parse = std::function<Errc(SpanSource&)>;
  // Each extractor is wrapped to one signature so a case can carry it as data.
  const Parse ok = [](SpanSource& s) {
    okPacket p;
    return ExtractOkPacket(s, &p);
  };
  const Parse err = [](SpanSource& s) {
    errPacket p;
    // ExtractErrPacket copies the payload it parses into this string.
    std::string storage;
    return ExtractErrPacket(s, &p, &storage);
  };
  const Parse eof = [](SpanSource& s) {
    eofPacket p;
    return ExtractEofPacket(s, &p);
  };
  // The skip2 case succeeds only when both packets are wholly present, and the third packet in its
  // input must stay unconsumed.
  const Parse skip2 = [](SpanSource& s) { return SkipPackets(s, 2); };
  const B okWire = Pkt(kOk);
  const B errWire = Pkt(kErr);
  const B eofWire = Pkt(kEof);
  // consumed is the expected Consumed() after the call; in the first case it is one packet,
  // showing the EOF behind it is left alone.
  struct Case {
    const char* name;
    Parse parse;
    B bytes;
    Errc want;
    size_t consumed;
  } cases[] = {
      {"ok", ok, Cat({okWire, Pkt(kEof)}), Errc::kOk, okWire.size()},
      {"ok cut short", ok, B(okWire.begin(), okWire.end() - 1), Errc::kNeedMore, 0},
      {"header only", ok, B(okWire.begin(), okWire.begin() + 4), Errc::kNeedMore, 0},
      {"nothing", ok, {}, Errc::kNeedMore, 0},
      {"err for ok", ok, Pkt(kErr), Errc::kNotThis, 0},
      {"ok of six bytes", ok, Pkt(B(kOk.begin(), kOk.end() - 1)), Errc::kNotThis, 0},
      {"err", err, Pkt(kErr), Errc::kOk, errWire.size()},
      {"err of eight bytes", err, Pkt(B(kErr.begin(), kErr.begin() + 8)), Errc::kNotThis, 0},
      {"err cut short", err, B(errWire.begin(), errWire.end() - 2), Errc::kNeedMore, 0},
      {"eof", eof, Pkt(kEof), Errc::kOk, eofWire.size()},
      {"ok for eof", eof, okWire, Errc::kNotThis, 0},
      {"two packets skipped", skip2, Cat({okWire, Pkt(kEof), okWire}), Errc::kOk, okWire.size() + eofWire.size()},
      {"second packet cut", skip2, Cat({okWire, B(okWire.begin(), okWire.end() - 1)}), Errc::kNeedMore, 0},
  };
  for (const Case& c : cases) {
    // A fresh source per case, so every count starts from 0.
    SpanSource s(c.bytes);
    EXPECT_EQ(c.parse(s), c.want) << c.name;
    EXPECT_EQ(s.Consumed(), c.consumed) << c.name;
  }
}

// 13 zero bytes overflow the 12-byte prepare reply and are refused as too long, while an empty
// payload is refused for its length. The close cases separate a 3-byte payload (kNotThis), command
// byte 26 (kUnexpectedValue), and a good request whose little-endian id 9 is read while 4 header
// plus 5 payload bytes are consumed.
TEST(SpanSource, PrepareReplyAndCloseRequestKeepTheirMalformedReasons) {
  PrepareOk prep;
  const B longPrep = Pkt(B(13, 0)), emptyPrep = Pkt({});
  SpanSource tooLong(longPrep);
  EXPECT_EQ(ExtractPrepareOKPacket(tooLong, &prep), Errc::kPayloadTooLong);
  SpanSource empty(emptyPrep);
  EXPECT_EQ(ExtractPrepareOKPacket(empty, &prep), Errc::kPayloadInvalidLength);
  uint32_t id = 0;
  const B shortBytes = Pkt({25, 1, 0}), otherBytes = Pkt({26, 1, 0, 0, 0}), closeBytes = Pkt({25, 9, 0, 0, 0});
  SpanSource shortClose(shortBytes);
  EXPECT_EQ(extractPrepstmtCloseRequest(shortClose, &id), Errc::kNotThis);
  SpanSource other(otherBytes);
  EXPECT_EQ(extractPrepstmtCloseRequest(other, &id), Errc::kUnexpectedValue);
  SpanSource close(closeBytes);
  ASSERT_EQ(extractPrepstmtCloseRequest(close, &id), Errc::kOk);
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(close.Consumed(), 9u);
  // Only the malformed reasons count; kNotThis and kNeedMore mean another parser may apply or more
  // bytes are due.
  EXPECT_TRUE(IsMalformed(Errc::kPayloadTooLong));
  EXPECT_FALSE(IsMalformed(Errc::kNotThis));
  EXPECT_FALSE(IsMalformed(Errc::kNeedMore));
}

TEST(SpanSource, LoginPackets) {
  // Protocol 4.1 with a database: capabilities, max packet, charset, filler.
  const uint32_t caps = kCapProtocol41 | kCapSecureConnection | kCapConnectWithDb;
  // The max-packet bytes {0,0,0,1} read little-endian as 0x01000000; 33 is the charset byte,
  // followed by 23 filler bytes.
  const B fixed = Cat({{uint8_t(caps), uint8_t(caps >> 8), uint8_t(caps >> 16), uint8_t(caps >> 24)},
                       {0, 0, 0, 1, 33},
                       B(23, 0)});
  // User "app", a zero length byte for an empty auth response (kCapSecureConnection is set), then
  // database "shop".
  const B login = Pkt(Cat({fixed, Z("app"), {0}, Z("shop")}), 1);
  SpanSource s(login);
  handshakeResponsePacket h;
  std::string why;
  ASSERT_EQ(ExtractHandshakeResponse(s, false, &h, &why), Errc::kOk) << why;
  EXPECT_EQ(h.user, "app");
  EXPECT_EQ(h.database, "shop");
  EXPECT_EQ(s.Consumed(), login.size());

  // One byte short of the announced length must wait rather than fail, and consume nothing.
  const B cutBytes(login.begin(), login.end() - 1);
  SpanSource cut(cutBytes);
  EXPECT_EQ(ExtractHandshakeResponse(cut, false, &h, &why), Errc::kNeedMore);
  EXPECT_EQ(cut.Consumed(), 0u);

  // A database name holding '/' makes the login corrupt, still with nothing consumed.
  const B badDbBytes = Pkt(Cat({fixed, Z("app"), {0}, Z("a/b")}), 1);
  SpanSource badDb(badDbBytes);
  EXPECT_EQ(ExtractHandshakeResponse(badDb, false, &h, &why), Errc::kCorruptPayload);
  EXPECT_EQ(badDb.Consumed(), 0u);

  // Connection attributes without their flag are read, with a remark.
  std::string note;
  // Three trailing bytes are sent as attributes while caps lacks kCapConnectAttrs; the parse still
  // succeeds and the remark lands in note.
  const B attrs = Pkt(Cat({fixed, Z("app"), {0}, Z("shop"), {2, 'k', 'v'}}), 1);
  SpanSource withAttrs(attrs);
  EXPECT_EQ(ExtractHandshakeResponse(withAttrs, false, &h, &why, &note), Errc::kOk) << why;
  EXPECT_NE(note.find("CAP_CONNECT_ATTRS sent without flag set"), std::string::npos) << note;

  changeUserRequestPacket cu;
  // Command byte 17, user "bob", a zero auth length, database "crm", then two more bytes.
  const B changeBytes = Pkt(Cat({{17}, Z("bob"), {0}, Z("crm"), {8, 0}}));
  SpanSource change(changeBytes);
  ASSERT_EQ(ExtractChangeUserPacket(change, &cu, &why), Errc::kOk) << why;
  EXPECT_EQ(cu.user, "bob");
  EXPECT_EQ(cu.database, "crm");
  // A query (command byte 3) is no change-user request; the source must stay at 0.
  const B queryBytes = Pkt(Cat({{3}, Z("select 1")}));
  SpanSource query(queryBytes);
  EXPECT_EQ(ExtractChangeUserPacket(query, &cu, &why), Errc::kNotThis);
  EXPECT_EQ(query.Consumed(), 0u);
}

}  // namespace
}  // namespace zq::agents::proto::mysql
