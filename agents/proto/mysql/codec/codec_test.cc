/*
 * Checks the payload decoders on byte vectors built in place: length-encoded integers, OK, ERR,
 * EOF and prepare replies, and server greetings. It also covers the hex dump, capability names,
 * command texts and query ids, and the TLS record header check. Tests feed bare payloads with no
 * packet header and compare fields or the returned Errc.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/proto/mysql/codec/capabilities.h"
#include "agents/proto/mysql/commands.h"
#include "agents/proto/mysql/query_id.h"
#include "agents/proto/mysql/codec/server_packets.h"
#include "agents/proto/mysql/codec/str2hex.h"
#include "agents/proto/mysql/codec/tls_record.h"

namespace zq::agents::proto::mysql {
namespace {

using B = std::vector<uint8_t>;

// Joins byte vectors in order.
B Cat(std::initializer_list<B> parts) {
  B out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The bytes of a text, without a terminating zero.
B Str(std::string_view s) { return B(s.begin(), s.end()); }

// Each case gives the bytes, the wanted value and how far pos must advance, and a failed read
// leaves pos at 0; e.g. 0xFD takes three little-endian bytes, so {1,2,3} reads 0x030201 = 197121
// and moves pos to 4.
TEST(LenEnc, Forms) {
  struct Case {
    B bytes;
    std::optional<uint64_t> want;
    size_t used;
  } cases[] = {
      {{0x00}, 0, 1},
      {{250}, 250, 1},
      {{0xFC, 0x34, 0x12}, 0x1234, 3},
      {{0xFD, 1, 2, 3}, 197121, 4},
      {{0xFE, 1, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000001ull, 9},
      {{0xFB}, std::nullopt, 0},
      {{0xFF}, std::nullopt, 0},
      {{0xFC, 0x34}, std::nullopt, 0},  // cut short
      {{}, std::nullopt, 0},
  };
  for (auto& c : cases) {
    ByteCursor cur{c.bytes};
    EXPECT_EQ(cur.LenEnc(), c.want);
    EXPECT_EQ(cur.pos, c.used);
  }
}

// Marker, rows 3, last id 5, status 0x0008, warnings 2; the 13 bytes behind the fields must not
// stop the parse.
TEST(OkPacket, FieldsAndBounds) {
  okPacket ok;
  // 20 bytes of payload, 7 of them fields: a status text follows.
  B p = Cat({{0x00, 0x03, 0x05, 0x08, 0x00, 0x02, 0x00}, B(13, 'x')});
  ASSERT_EQ(ParseOkPayload(p, &ok), Errc::kOk);
  EXPECT_EQ(ok.rowsAffected, 3u);
  EXPECT_EQ(ok.lastInsertId, 5u);
  EXPECT_EQ(ok.statusFlags, kServerMoreResultsExists);
  EXPECT_EQ(ok.warnings, 2u);
  // Six bytes are one short of the smallest OK payload.
  EXPECT_EQ(ParseOkPayload(B{0, 0, 0, 2, 0, 0}, &ok), Errc::kEndOfInput);  // 6 bytes
  // The length-encoded fields run past the payload.
  EXPECT_EQ(ParseOkPayload(B{0, 0xFE, 1, 2, 3, 4, 5}, &ok), Errc::kEndOfInput);
  // The result-set terminator of CLIENT_DEPRECATE_EOF: OK fields behind 0xFE.
  B term{0xFE, 0x00, 0x00, 0x22, 0x00, 0x01, 0x00};
  // Without a header argument a leading 0xFE is refused; passing 0xFE as the expected marker
  // accepts the same bytes.
  EXPECT_EQ(ParseOkPayload(term, &ok), Errc::kEndOfInput);
  ASSERT_EQ(ParseOkPayload(term, &ok, 0xFE), Errc::kOk);
  EXPECT_EQ(ok.statusFlags, 0x22);
  EXPECT_EQ(ok.warnings, 1);
}

// Code 0x047A is 1146; the state is the five characters after '#', and the message is the rest.
TEST(ErrPacket, MarkerAndHostRefusals) {
  errPacket e;
  B with_state = Cat({{0xFF, 0x7A, 0x04}, Str("#42S02Table 'zq.x' doesn't exist")});
  ASSERT_EQ(ParseErrPayload(with_state, &e), Errc::kOk);
  EXPECT_EQ(e.code, 1146);
  EXPECT_EQ(e.state, "42S02");
  EXPECT_EQ(e.message, "Table 'zq.x' doesn't exist");

  // A message without '#' fails unless the code is 1129 or 1130; 1129 also needs its "is blocked
  // because" text. A lower-case state fails, and 8 bytes leave the state one character short.
  struct Case {
    B payload;
    Errc want;
  } cases[] = {
      {Cat({{0xFF, 0x28, 0x04}, Str("You have an error")}), Errc::kEndOfInput},  // 1064, no "#"
      {Cat({{0xFF, 0x69, 0x04}, Str("Host 'x' is blocked because")}), Errc::kOk},  // 1129
      {Cat({{0xFF, 0x69, 0x04}, Str("Host 'x' is refused")}), Errc::kEndOfInput},
      {Cat({{0xFF, 0x6A, 0x04}, Str("Host 'x' is not allowed to connect")}), Errc::kOk},  // 1130
      {Cat({{0xFF, 0x6A, 0x04}, Str("#HY000Host 'x' is not allowed to connect")}), Errc::kOk},
      {Cat({{0xFF, 0x7A, 0x04}, Str("#42s02lower case state")}), Errc::kEndOfInput},
      {{0xFF, 0x7A, 0x04, '#', '4', '2', 'S', '0'}, Errc::kEndOfInput},  // 8 bytes
  };
  // Each payload is parsed alone into the same errPacket; only the result is checked.
  for (auto& c : cases) EXPECT_EQ(ParseErrPayload(c.payload, &e), c.want);
}

// Warnings come first, then status flags, each two bytes little-endian: {0x03,0x00} is 3 and
// {0x0A,0x00} is 0x0A.
TEST(EofPacket, WarningsThenStatus) {
  eofPacket eof;
  ASSERT_EQ(ParseEofPayload(B{0xFE, 0x03, 0x00, 0x0A, 0x00}, &eof), Errc::kOk);
  EXPECT_EQ(eof.warnings, 3);
  EXPECT_EQ(eof.statusFlags, 0x0A);
  // Four bytes are one short, and a first byte other than 0xFE is no EOF.
  EXPECT_EQ(ParseEofPayload(B{0xFE, 0, 0, 0}, &eof), Errc::kEndOfInput);
  EXPECT_EQ(ParseEofPayload(B{0x00, 0, 0, 0, 0}, &eof), Errc::kEndOfInput);
}

TEST(PrepareOk, Layout) {
  PrepareOk p;
  // Marker, statement id 7 in four bytes, columns 2, params 3, a zero filler byte at index 9,
  // warnings 1.
  B good{0x00, 0x07, 0, 0, 0, 0x02, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00};
  ASSERT_EQ(ParsePrepareOkPayload(good, &p), Errc::kOk);
  EXPECT_EQ(p.statementId, 7u);
  EXPECT_EQ(p.columns, 2);
  EXPECT_EQ(p.params, 3);
  EXPECT_EQ(p.warnings, 1);
  B filler = good;
  // Index 9 is the filler: a nonzero value there is corrupt, and so is a payload missing its last
  // byte.
  filler[9] = 1;
  EXPECT_EQ(ParsePrepareOkPayload(filler, &p), Errc::kCorruptPayload);
  EXPECT_EQ(ParsePrepareOkPayload(B(good.begin(), good.end() - 1), &p), Errc::kCorruptPayload);
}

// A protocol 10 greeting: version text with its zero, connection id little-endian, 8 scramble
// bytes, filler, and the two low capability bytes, then `extra` zero bytes. Only two capability
// bytes are written, so bits from 16 up are not reachable here.
B V10Greeting(uint32_t conn_id, uint16_t caps, size_t extra) {
  B p = Cat({{10}, Str("10.11.19-MariaDB"), {0}});
  for (int i = 0; i < 4; ++i) p.push_back(uint8_t(conn_id >> (8 * i)));
  p.insert(p.end(), 8, 'a');  // first scramble part
  p.push_back(0);             // filler
  p.push_back(uint8_t(caps));
  p.push_back(uint8_t(caps >> 8));
  p.insert(p.end(), extra, 0);
  return p;
}

// A v10 greeting is accepted when it ends right after the capability bytes or carries at least 5
// more, but not with 1 to 4 more, and a connection id of 0 rejects it. A v9 greeting must end at
// its scramble's zero. ERR codes 1129 and 1130 map to the host types, while other codes give
// kNone.
TEST(Greeting, Versions) {
  struct Case {
    const char* name;
    B payload;
    MySQLHandshakeType type;
    bool ssl;
  } cases[] = {
      {"v10 full", V10Greeting(7, kCapSsl | kCapProtocol41, 40), MySQLHandshakeType::kV10, true},
      {"v10 ends after capabilities", V10Greeting(7, kCapProtocol41, 0), MySQLHandshakeType::kV10, false},
      {"v10 1 byte more", V10Greeting(7, 0, 1), MySQLHandshakeType::kNone, false},
      {"v10 4 bytes more", V10Greeting(7, 0, 4), MySQLHandshakeType::kNone, false},
      {"v10 5 bytes more", V10Greeting(7, 0, 5), MySQLHandshakeType::kV10, false},
      {"connection id 0", V10Greeting(0, 0, 40), MySQLHandshakeType::kNone, false},
      {"v9", Cat({{9}, Str("3.22.1"), {0}, {5, 0, 0, 0}, Str("scrambl"), {0}}), MySQLHandshakeType::kV9, false},
      {"v9 trailing", Cat({{9}, Str("3.22.1"), {0}, {5, 0, 0, 0}, Str("scrambl"), {0, 1}}),
       MySQLHandshakeType::kNone, false},
      {"blocked", Cat({{0xFF, 0x69, 0x04}, Str("Host 'h' is blocked because of many errors")}),
       MySQLHandshakeType::kHostBlocked, false},
      {"not allowed", Cat({{0xFF, 0x6A, 0x04}, Str("Host 'h' is not allowed to connect")}),
       MySQLHandshakeType::kHostNotAllowed, false},
      {"other error", Cat({{0xFF, 0x15, 0x04}, Str("#28000Access denied")}), MySQLHandshakeType::kNone, false},
      {"too short", B{10, 'a', 0, 1, 0, 0}, MySQLHandshakeType::kNone, false},
      {"no version end", B(30, 10), MySQLHandshakeType::kNone, false},
  };
  for (auto& c : cases) {
    // ssl follows kCapSsl in the capability bytes.
    Greeting g = ParseGreetingPayload(c.payload);
    EXPECT_EQ(g.type, c.type) << c.name;
    EXPECT_EQ(g.ssl, c.ssl) << c.name;
  }
  // The id's wire bytes 04 03 02 01 read back as 0x01020304.
  EXPECT_EQ(ParseGreetingPayload(V10Greeting(0x01020304, 0, 40)).connectionId, 0x01020304u);
}

// Printable bytes appear as-is and others as '.'; only when some byte is not printable does a
// second group follow, holding the hex of every byte.
TEST(Str2hex, Rendering) {
  EXPECT_EQ(str2hex(""), "{}");
  EXPECT_EQ(str2hex("ab"), "{ab}");
  EXPECT_EQ(str2hex("a\n"), "{a.}{610a}");
  EXPECT_EQ(str2hex(std::string_view("\x7f\xff", 2)), "{..}{7fff}");
}

TEST(CapabilityNames, LowAndFull) {
  // 0x0201 is below 0x10000, so exactly 16 entries appear: bits 0 and 9 are named and the rest
  // show "x".
  EXPECT_EQ(CapabilityNames(0x0001 | 0x0200), "LONG_PASSWORD x x x x x x x x PROTOCOL_41 x x x x x x");
  // Bits 24 and 27 lift the value past 0xFFFF, so all 32 positions appear; bit 27 has no name and
  // shows "?".
  std::string full = CapabilityNames(kCapDeprecateEof | (1u << 27) | 1);
  EXPECT_EQ(full.substr(0, 15), "LONG_PASSWORD x");
  EXPECT_NE(full.find(" DEPRECATE_EOF x x ? x x x x"), std::string::npos) << full;
}

TEST(Commands, TextsAndIds) {
  // Commands map to "protocol com_*" texts; kNone maps to "invalid" and id 0.
  EXPECT_EQ(CommandText(MySQLProtocolCommand::kPing), "protocol com_ping");
  EXPECT_EQ(CommandText(MySQLProtocolCommand::kResetConnection), "protocol com_reset_connection");
  EXPECT_EQ(CommandText(MySQLProtocolCommand::kNone), "invalid");
  // A command's id is the query id of its text.
  EXPECT_EQ(CommandQueryID(MySQLProtocolCommand::kPing), QueryIdOf("protocol com_ping"));
  EXPECT_EQ(CommandQueryID(MySQLProtocolCommand::kNone), 0u);
  // The fixed families named with their ids.
  EXPECT_EQ(QueryIdOf("login"), 0xd56b699830e77ba5ull);
  EXPECT_EQ(QueryIdOf("malformed query"), 0xd4b19dbe58d566caull);
  EXPECT_EQ(QueryIdOf("unknown prepared statement"), 0x4cf73f7d53fb0056ull);
}

TEST(TlsRecord, Header) {
  // Type 22, version 3.1, then a big-endian length 0x0200 = 512.
  uint8_t hello[] = {22, 3, 1, 0x02, 0x00};
  EXPECT_EQ(TlsRecordLen(hello), 512);
  // A zero-length record is refused, as are type 25 and version 3.4 on type 23.
  uint8_t empty[] = {22, 3, 1, 0, 0};
  EXPECT_EQ(TlsRecordLen(empty), std::nullopt);
  uint8_t type[] = {25, 3, 1, 0, 5};
  EXPECT_EQ(TlsRecordLen(type), std::nullopt);
  uint8_t minor[] = {23, 3, 4, 0, 5};
  EXPECT_EQ(TlsRecordLen(minor), std::nullopt);
}

}  // namespace
}  // namespace zq::agents::proto::mysql
