/*
 * Parses server replies from payload bytes: OK, ERR, EOF, the prepare reply and the first
 * greeting. Each parser checks a minimum size and a marker byte, then reads fixed fields at known
 * offsets or steps a ByteCursor through variable ones. It writes *out only on success.
 * ParseGreetingPayload dispatches on the first byte and reuses ParseErrPayload for refused
 * connections, mapping the error code to a handshake type.
 */
#include "agents/proto/mysql/codec/server_packets.h"

#include "agents/proto/mysql/codec/capabilities.h"

namespace zq::agents::proto::mysql {

namespace {

constexpr uint16_t kErrHostBlocked = 1129;
constexpr uint16_t kErrHostNotAllowed = 1130;

bool StateChar(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Errc ParseOkPayload(Bytes payload, okPacket* out, uint8_t header) {
  // Seven bytes is the least an OK can take: the header, a one-byte row count and id, then
  // two-byte status and warnings.
  if (payload.size() < 7 || payload[0] != header) return Errc::kNotThis;
  ByteCursor c{payload, 1};
  auto rows = c.LenEnc();
  // Each field is read only when the one before it was. The first failed read therefore leaves
  // every later field empty, and the packet is refused at the warnings check.
  auto id = rows ? c.LenEnc() : std::nullopt;
  auto status = id ? c.U16() : std::nullopt;
  auto warnings = status ? c.U16() : std::nullopt;
  if (!warnings) return Errc::kNotThis;
  *out = okPacket{*rows, *id, *status, *warnings};
  return Errc::kOk;
}

Errc ParseErrPayload(Bytes payload, errPacket* out) {
  if (payload.size() < 9 || payload[0] != kErrMarker) return Errc::kNotThis;
  errPacket e;
  e.code = LoadLe16(payload.data() + 1);
  // Nine bytes cover the marker, two code bytes, "#" and five state characters. Without "#", the
  // message starts right after the code.
  if (payload[3] == '#') {
    for (size_t i = 4; i < 9; ++i) {
      if (!StateChar(payload[i])) return Errc::kNotThis;
    }
    e.state = AsText(payload.subspan(4, 5));
    e.message = AsText(payload.subspan(9));
  } else {
    if (e.code != kErrHostBlocked && e.code != kErrHostNotAllowed) return Errc::kNotThis;
    e.message = AsText(payload.subspan(3));
  }
  // These text checks apply with or without the "#" marker, and any failure leaves *out untouched.
  if (e.code == kErrHostBlocked && e.message.find("blocked") == std::string_view::npos) {
    return Errc::kNotThis;
  }
  if (e.code == kErrHostNotAllowed &&
      e.message.find("not allowed to connect") == std::string_view::npos) {
    return Errc::kNotThis;
  }
  *out = e;
  return Errc::kOk;
}

Errc ParseEofPayload(Bytes payload, eofPacket* out) {
  if (payload.size() < 5 || payload[0] != kEofMarker) return Errc::kNotThis;
  out->warnings = LoadLe16(payload.data() + 1);
  out->statusFlags = LoadLe16(payload.data() + 3);
  return Errc::kOk;
}

Errc ParsePrepareOkPayload(Bytes payload, PrepareOk* out) {
  // Layout: status 0x00, statement id in bytes 1-4, columns in 5-6, params in 7-8, a filler at 9
  // and warnings in 10-11. Failures here give kCorruptPayload rather than kNotThis.
  if (payload.size() != 12 || payload[0] != 0x00 || payload[9] != 0) return Errc::kCorruptPayload;
  out->statementId = LoadLe32(payload.data() + 1);
  out->columns = LoadLe16(payload.data() + 5);
  out->params = LoadLe16(payload.data() + 7);
  out->warnings = LoadLe16(payload.data() + 10);
  return Errc::kOk;
}

Greeting ParseGreetingPayload(Bytes payload) {
  Greeting g;
  if (payload.size() <= 6) return g;
  const size_t n = payload.size();
  ByteCursor c{payload, 1};
  switch (payload[0]) {
    case 9: {
      auto version = c.CString();
      if (!version) return g;
      const size_t v = version->size();
      // The version takes bytes 1..v and its terminator sits at v+1, so the id is at v+2..v+5 and
      // the scramble starts at v+6. For example, version "5" with scramble "abc" needs exactly n =
      // 1 + 3 + 7 = 11.
      if (n < v + 7) return g;
      uint32_t id = LoadLe32(payload.data() + v + 2);
      if (id == 0) return g;
      ByteCursor s{payload, v + 6};
      auto scramble = s.CString();
      if (!scramble || n != v + scramble->size() + 7) return g;
      return Greeting{MySQLHandshakeType::kV9, id, false};
    }
    case 10: {
      auto version = c.CString();
      if (!version) return g;
      const size_t v = version->size();
      if (n < v + 17) return g;
      uint32_t id = LoadLe32(payload.data() + v + 2);
      g.connectionId = id;
      if (id == 0) return g;
      // A payload ending right after the capability bytes at v+15..v+16 passes, as does one at
      // least five bytes longer. One ending in between is refused; it still carries the id but has
      // type kNone.
      if (n != v + 17 && n < v + 22) return g;
      uint16_t caps = LoadLe16(payload.data() + v + 15);
      return Greeting{MySQLHandshakeType::kV10, id, (caps & kCapSsl) != 0};
    }
    case kErrMarker: {
      errPacket e;
      if (ParseErrPayload(payload, &e) != Errc::kOk) return g;
      if (e.code == kErrHostBlocked) g.type = MySQLHandshakeType::kHostBlocked;
      if (e.code == kErrHostNotAllowed) g.type = MySQLHandshakeType::kHostNotAllowed;
      return g;
    }
    default:
      return g;
  }
}

}  // namespace zq::agents::proto::mysql
