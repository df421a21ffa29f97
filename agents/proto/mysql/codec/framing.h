// Framing MySQL packets out of one direction of a connection.
//
// Every function reads through a ByteSource (the capture stream's reader,
// or a SpanSource over held bytes) and is a template over it: the decoder's
// calls compile to direct, inlinable code with no virtual call.
//
// Contract (every function): a call that fails leaves the source where it
// was; a call that succeeds leaves it just behind what it consumed.
// Failures are kNeedMore (not enough bytes readable yet), kNotThis (a
// whole packet that is not the kind asked for) or a malformed reason (see
// errors.h). "Readable" means the source's readable bytes from its
// position. Every announced length is checked against the bytes the packet
// really has before anything is read, copied or allocated; headers
// announcing more than kMaxPayload bytes are never framed (functions that
// wait for a whole packet keep reporting kNeedMore for them).
//
// Peeks and skips use small fixed buffers and never allocate; only the
// functions returning owned bytes (ExtractPacket, ExtractPacketDetailed,
// the C/Pascal strings, the ERR packet's storage) copy.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/proto/mysql/codec/byte_source.h"
#include "agents/proto/mysql/codec/errors.h"
#include "agents/proto/mysql/codec/server_packets.h"
#include "agents/proto/mysql/codec/tls_record.h"
#include "agents/proto/mysql/codec/wire.h"

namespace zq::agents::proto::mysql {

// The class of a server packet by its first payload byte.
enum class MySQLPacketType : uint8_t {
  kOk = 0,
  kOther = 1,       // result-set header or row
  kLocalInfile = 251,
  kEof = 254,       // 0xFE with a payload below 9 bytes
  kErr = 255,
};

namespace framing_detail {

// The announced payload length, when a header is readable.
template <ByteSource S>
[[gnu::always_inline]] inline std::optional<uint32_t> PeekHeader(const S& r) {
  uint8_t h[kPacketHeaderLen];
  if (!r.Peek(h).ok()) return std::nullopt;
  return HeaderPayloadLen(h);
}

}  // namespace framing_detail

// The payload length of the next packet when it is wholly readable (and
// announces at most kMaxPayload); nullopt otherwise. Never moves.
template <ByteSource S>
[[gnu::always_inline]] inline std::optional<uint32_t> WholePacketLen(const S& r) {
  auto len = framing_detail::PeekHeader(r);
  if (!len || *len > kMaxPayload || !r.Has(kPacketHeaderLen + uint64_t(*len))) return std::nullopt;
  return len;
}

// Whether header and payload are wholly readable. Never moves.
template <ByteSource S>
bool HasPacket(const S& r) {
  return WholePacketLen(r).has_value();
}

// Reads the header and the first first.size() payload bytes into `first`;
// *rest is the payload still to come. kNeedMore when fewer than 4 + n bytes
// are readable; kNotThis when the announced length is below n or above
// kMaxPayload.
template <ByteSource S>
Errc extractPacketHdrExtraLen(S& r, std::span<uint8_t> first, uint32_t* rest) {
  auto len = framing_detail::PeekHeader(r);
  if (!len) return Errc::kNeedMore;
  if (*len < first.size() || *len > kMaxPayload) return Errc::kNotThis;
  if (!r.Has(kPacketHeaderLen + first.size())) return Errc::kNeedMore;
  S t = r;
  t.Skip(kPacketHeaderLen);
  if (!t.Read(first).ok()) return Errc::kNeedMore;
  *rest = *len - uint32_t(first.size());
  r = t;
  return Errc::kOk;
}

// The whole payload of the next packet; empty when the packet is not
// wholly readable or is malformed.
template <ByteSource S>
std::vector<uint8_t> ExtractPacket(S& r) {
  auto len = WholePacketLen(r);
  if (!len || *len == 0) return {};
  S t = r;
  t.Skip(kPacketHeaderLen);
  std::vector<uint8_t> payload(*len);
  if (!t.Read(payload).ok()) return {};
  r = t;
  return payload;
}

// The whole payload, checked in this order: kNeedMore without a header;
// kPayloadInvalidLength for length 0 (or above kMaxPayload);
// kPayloadTooLong when maxLength != 0 and the length exceeds it; without
// allowTrailing the readable bytes behind the header must be exactly the
// payload: fewer give kNeedMore, more give kTrailingBytes (with the
// payload length and surplus in *want / *surplus when given).
template <ByteSource S>
Errc ExtractPacketDetailed(S& r, bool allowTrailing, uint32_t maxLength, std::vector<uint8_t>* payload,
                           uint32_t* want = nullptr, uint32_t* surplus = nullptr) {
  auto len = framing_detail::PeekHeader(r);
  if (!len) return Errc::kNeedMore;
  if (*len == 0 || *len > kMaxPayload) return Errc::kPayloadInvalidLength;
  if (maxLength != 0 && *len > maxLength) return Errc::kPayloadTooLong;
  const uint32_t behind = r.ReadableBytes() - uint32_t(kPacketHeaderLen);
  if (behind < *len) return Errc::kNeedMore;
  if (!allowTrailing && behind > *len) {
    if (want) *want = *len;
    if (surplus) *surplus = behind - *len;
    return Errc::kTrailingBytes;
  }
  S t = r;
  t.Skip(kPacketHeaderLen);
  payload->resize(*len);
  if (!t.Read(*payload).ok()) return Errc::kNeedMore;
  r = t;
  return Errc::kOk;
}
std::string TrailingBytesText(uint32_t want, uint32_t surplus);

// Skips one whole packet and returns its payload length; 0 (no move) when
// it is not wholly readable. An empty payload is skipped and also gives 0.
template <ByteSource S>
uint32_t SkipPacket(S& r) {
  auto len = WholePacketLen(r);
  if (!len) return 0;
  r.Skip(kPacketHeaderLen + uint64_t(*len));
  return *len;
}

// Skips n whole packets or none (kNeedMore, source restored).
template <ByteSource S>
Errc SkipPackets(S& r, uint64_t n) {
  S t = r;
  for (uint64_t i = 0; i < n; ++i) {
    auto len = WholePacketLen(t);
    if (!len) return Errc::kNeedMore;
    t.Skip(kPacketHeaderLen + uint64_t(*len));
  }
  r = t;
  return Errc::kOk;
}

// The first payload byte of the next packet; kNeedMore with fewer than 5
// readable bytes. Never moves.
template <ByteSource S>
Errc RawPeekPktType(const S& r, uint8_t* first) {
  uint8_t h[kPacketHeaderLen + 1];
  if (!r.Peek(h).ok()) return Errc::kNeedMore;
  *first = h[kPacketHeaderLen];
  return Errc::kOk;
}
template <ByteSource S>
Errc PeekPktCommand(const S& r, uint8_t* command) {
  return RawPeekPktType(r, command);
}
// The class of a server packet by its header and first payload byte.
inline MySQLPacketType PacketTypeOf(const uint8_t* h) {
  switch (h[kPacketHeaderLen]) {
    case 0x00: return MySQLPacketType::kOk;
    case 0xFB: return MySQLPacketType::kLocalInfile;
    case kEofMarker: return HeaderPayloadLen(h) < 9 ? MySQLPacketType::kEof : MySQLPacketType::kOther;
    case kErrMarker: return MySQLPacketType::kErr;
    default: return MySQLPacketType::kOther;
  }
}
template <ByteSource S>
Errc PeekPktType(const S& r, MySQLPacketType* type) {
  uint8_t h[kPacketHeaderLen + 1];
  if (!r.Peek(h).ok()) return Errc::kNeedMore;
  *type = PacketTypeOf(h);
  return Errc::kOk;
}

// kNotLengthEncoded for 0xFB and 0xFF; kNeedMore when cut short.
template <ByteSource S>
Errc ExtractLengthEncodedInteger(S& r, uint64_t* value) {
  uint8_t b[9];
  if (!r.Peek(std::span(b, 1)).ok()) return Errc::kNeedMore;
  const size_t n = LenEncSize(b[0]);
  if (n == 0) return Errc::kNotLengthEncoded;
  if (!r.Peek(std::span(b, n)).ok()) return Errc::kNeedMore;
  *value = n == 1 ? b[0] : LoadLe(b + 1, n - 1);
  r.Skip(n);
  return Errc::kOk;
}
template <ByteSource S>
std::optional<std::string> extractCString(S& r) {
  return r.ReadCString(false);
}
template <ByteSource S>
std::optional<std::string> extractPascalString(S& r) {
  uint8_t n;
  if (!r.Peek(std::span(&n, 1)).ok()) return std::nullopt;
  if (!r.Has(1 + uint64_t(n))) return std::nullopt;
  S t = r;
  t.Skip(1);
  std::string s(n, '\0');
  if (n && !t.Read(std::span(reinterpret_cast<uint8_t*>(s.data()), n)).ok()) return std::nullopt;
  r = t;
  return s;
}
// The prefix up to the first zero byte; nullopt without one.
std::optional<std::span<const uint8_t>> CutAtZero(std::span<const uint8_t> bytes);

namespace framing_detail {

// The first payload bytes (up to buf.size() - 4) of a wholly readable
// packet, and its payload length. They are viewed in place when the
// source's current packet holds them (a source with InPacket, such as the
// capture reader), else peeked into `buf` (header first).
template <ByteSource S>
[[gnu::always_inline]] inline std::optional<uint32_t> PeekWhole(const S& r, std::span<uint8_t> buf, Bytes* payload) {
  auto len = WholePacketLen(r);
  if (!len) return std::nullopt;
  const size_t n = std::min<size_t>(buf.size(), kPacketHeaderLen + *len);
  if constexpr (requires { r.InPacket(); }) {
    if (const Bytes in = r.InPacket(); in.size() >= n) {
      *payload = in.subspan(kPacketHeaderLen, n - kPacketHeaderLen);
      return len;
    }
  }
  if (!r.Peek(buf.first(n)).ok()) return std::nullopt;
  *payload = Bytes(buf.data() + kPacketHeaderLen, n - kPacketHeaderLen);
  return len;
}

// OK fields need at most 1 + 9 + 9 + 2 + 2 bytes.
inline constexpr size_t kOkFieldsMax = 23;

template <ByteSource S>
Errc ExtractOkWith(S& r, okPacket* ok, uint8_t header) {
  std::array<uint8_t, kPacketHeaderLen + kOkFieldsMax> buf;
  Bytes payload;
  auto len = PeekWhole(r, buf, &payload);
  if (!len) return Errc::kNeedMore;
  if (*len < 7) return Errc::kNotThis;
  Errc e = ParseOkPayload(payload, ok, header);
  if (e != Errc::kOk) return e;
  r.Skip(kPacketHeaderLen + uint64_t(*len));
  return Errc::kOk;
}

// ExtractPacketDetailed into a fixed buffer, for the short packets whose
// maximum length is known.
template <ByteSource S, size_t N>
Errc ExtractShort(S& r, std::array<uint8_t, N>& payload, uint32_t* len) {
  auto hl = PeekHeader(r);
  if (!hl) return Errc::kNeedMore;
  if (*hl == 0 || *hl > kMaxPayload) return Errc::kPayloadInvalidLength;
  if (*hl > N) return Errc::kPayloadTooLong;
  if (!r.Has(kPacketHeaderLen + uint64_t(*hl))) return Errc::kNeedMore;
  S t = r;
  t.Skip(kPacketHeaderLen);
  if (!t.Read(std::span(payload.data(), *hl)).ok()) return Errc::kNeedMore;
  *len = *hl;
  r = t;
  return Errc::kOk;
}

}  // namespace framing_detail

// OK packet: first byte 0x00, wholly readable, payload of 7 or more bytes;
// consumes the whole packet (status text and session state are skipped).
template <ByteSource S>
Errc ExtractOkPacket(S& r, okPacket* ok) {
  return framing_detail::ExtractOkWith(r, ok, 0x00);
}
// The OK packet that ends a result set under CLIENT_DEPRECATE_EOF: header
// byte 0xFE, OK fields behind it; consumes the whole packet.
template <ByteSource S>
Errc ExtractResultEndOkPacket(S& r, okPacket* ok) {
  return framing_detail::ExtractOkWith(r, ok, kEofMarker);
}

// ERR packet (see ParseErrPayload); needs it wholly readable and consumes
// it. The message views `*storage`, which keeps at most the first
// kErrKeepBytes payload bytes: enough for any server message, bounded for
// hostile ones.
inline constexpr uint32_t kErrKeepBytes = 2048;
template <ByteSource S>
Errc ExtractErrPacket(S& r, errPacket* err, std::string* storage) {
  auto len = WholePacketLen(r);
  if (!len) return Errc::kNeedMore;
  if (*len < 9) return Errc::kNotThis;
  const uint32_t keep = std::min(*len, kErrKeepBytes);
  storage->resize(keep);
  S t = r;
  t.Skip(kPacketHeaderLen);
  if (!t.Peek(std::span(reinterpret_cast<uint8_t*>(storage->data()), keep)).ok()) return Errc::kNeedMore;
  Errc e = ParseErrPayload(std::span(reinterpret_cast<const uint8_t*>(storage->data()), keep), err);
  if (e != Errc::kOk) return e;
  r.Skip(kPacketHeaderLen + uint64_t(*len));
  return Errc::kOk;
}

// EOF packet: payload of 5 or more bytes, first 0xFE; consumes the whole
// packet so the next packet starts aligned.
template <ByteSource S>
Errc ExtractEofPacket(S& r, eofPacket* eof) {
  std::array<uint8_t, kPacketHeaderLen + 5> buf;
  Bytes payload;
  auto len = framing_detail::PeekWhole(r, buf, &payload);
  if (!len) return Errc::kNeedMore;
  Errc e = ParseEofPayload(payload, eof);
  if (e != Errc::kOk) return e;
  r.Skip(kPacketHeaderLen + uint64_t(*len));
  return Errc::kOk;
}

// COM_STMT_PREPARE_OK: trailing bytes allowed, at most 12 payload bytes.
template <ByteSource S>
Errc ExtractPrepareOKPacket(S& r, PrepareOk* ok) {
  std::array<uint8_t, 12> p;
  uint32_t len = 0;
  if (Errc e = framing_detail::ExtractShort(r, p, &len); e != Errc::kOk) return e;
  return ParsePrepareOkPayload(std::span(p.data(), len), ok);
}

// COM_STMT_CLOSE request: trailing bytes allowed, at most 5 payload bytes;
// shorter gives kNotThis, another command byte kUnexpectedValue.
template <ByteSource S>
Errc extractPrepstmtCloseRequest(S& r, uint32_t* statementId) {
  auto hl = framing_detail::PeekHeader(r);
  if (hl && *hl > 0 && *hl < 5) return Errc::kNotThis;
  S t = r;
  std::array<uint8_t, 5> p;
  uint32_t len = 0;
  if (Errc e = framing_detail::ExtractShort(t, p, &len); e != Errc::kOk) return e;
  if (p[0] != 25) return Errc::kUnexpectedValue;
  *statementId = LoadLe32(p.data() + 1);
  r = t;
  return Errc::kOk;
}

// The server's first packet; consumed when it is a greeting, or an ERR
// that ParseErrPayload accepts.
template <ByteSource S>
Greeting ExtractWelcomePacket(S& r) {
  auto len = WholePacketLen(r);
  if (!len || *len <= 6) return {};
  // Greetings are short; anything larger than this is no greeting and is
  // not worth copying.
  constexpr uint32_t kMaxGreeting = 1024;
  if (*len > kMaxGreeting) return {};
  std::array<uint8_t, kPacketHeaderLen + kMaxGreeting> buf;
  if (!r.Peek(std::span(buf.data(), kPacketHeaderLen + *len)).ok()) return {};
  Greeting g = ParseGreetingPayload(std::span(buf.data() + kPacketHeaderLen, *len));
  if (g.type != MySQLHandshakeType::kNone) r.Skip(kPacketHeaderLen + uint64_t(*len));
  return g;
}

// TLS records at the source: 0 not a TLS record, 1 a record with more
// readable bytes behind it, 2 a record that ends exactly at the end of the
// readable bytes. Consumes the record it recognised.
template <ByteSource S>
int _isSslPacket(S& r) {
  uint8_t h[kTlsHeaderLen];
  if (!r.Peek(h).ok()) return 0;
  auto len = TlsRecordLen(h);
  if (!len || !r.Has(kTlsHeaderLen + uint64_t(*len))) return 0;
  r.Skip(kTlsHeaderLen + uint64_t(*len));
  return r.ReadableBytes() > 0 ? 1 : 2;
}

}  // namespace zq::agents::proto::mysql
