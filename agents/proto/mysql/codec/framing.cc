/*
 * Frames MySQL packets out of a TcpReader stream and hands their payloads to the Parse* decoders.
 * Each packet starts with a 4-byte header that announces the payload length. Most extractors peek
 * that header, check that the bytes they need are buffered, read through a copy of the reader, and
 * assign the copy back only on success, so a failure leaves the stream where it was. kEndOfInput
 * covers data not yet buffered as well as several length checks; ExtractPacketDetailed and
 * ExtractShort return distinct length errors instead. ExtractLengthEncodedInteger, extractCString
 * and SkipPacket move the reader itself.
 */
#include "agents/proto/mysql/codec/framing.h"

#include <algorithm>
#include <array>

#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/codec/tls_record.h"
#include "fmt/format.h"

namespace zq::agents::proto::mysql {

namespace {

using tcp::stream::kSeekCurrent;
using tcp::stream::ReadStatus;

// The announced payload length, when a header is readable.
std::optional<uint32_t> PeekHeader(const TcpReader& r) {
  // Only peeks; the header is never consumed here.
  uint8_t h[kPacketHeaderLen];
  if (!r.Peek(h).ok()) return std::nullopt;
  return HeaderPayloadLen(h);
}

// The cap keeps the cast to int64_t exact; CanSeek checks that n bytes ahead of the current
// position are buffered.
bool Readable(const TcpReader& r, uint64_t n) {
  return n <= UINT32_MAX && r.CanSeek(int64_t(n), kSeekCurrent) == ReadStatus::kOk;
}

uint32_t ReadableBytes(const TcpReader& r) { return r.PayloadStats().readableBytes; }

// Peeks header plus up to want.size() payload bytes of a wholly readable
// packet into `buf` (header first); returns the payload length and how many
// payload bytes were copied.
std::optional<uint32_t> PeekWhole(const TcpReader& r, std::span<uint8_t> buf, size_t* copied) {
  // Needs the whole packet buffered even though at most buf.size() bytes are copied; e.g. a
  // 27-byte buffer over a 100-byte payload copies 23 payload bytes.
  auto len = WholePacketLen(r);
  if (!len) return std::nullopt;
  size_t n = std::min<size_t>(buf.size(), kPacketHeaderLen + *len);
  if (!r.Peek(buf.first(n)).ok()) return std::nullopt;
  *copied = n - kPacketHeaderLen;
  return len;
}

}  // namespace

// Reads the header and the first first.size() payload bytes and puts the remaining length in
// *rest, without needing that remainder buffered; e.g. an 18-byte execute payload read into 10
// bytes leaves rest = 8 with the reader at the block. A payload shorter than first or above
// kMaxPayload also yields kEndOfInput.
Errc extractPacketHdrExtraLen(TcpReader& r, std::span<uint8_t> first, uint32_t* rest) {
  auto len = PeekHeader(r);
  if (!len) return Errc::kEndOfInput;
  if (*len < first.size() || *len > kMaxPayload) return Errc::kEndOfInput;
  if (!Readable(r, kPacketHeaderLen + first.size())) return Errc::kEndOfInput;
  // The copy is advanced; r moves only after the read succeeded.
  TcpReader t = r;
  t.Seek(kPacketHeaderLen, kSeekCurrent);
  if (!t.Read(first).ok()) return Errc::kEndOfInput;
  *rest = *len - uint32_t(first.size());
  r = t;
  return Errc::kOk;
}

// The payload length, given only when it is at most kMaxPayload and header plus payload are
// buffered; the uint64_t sum cannot wrap.
std::optional<uint32_t> WholePacketLen(const TcpReader& r) {
  auto len = PeekHeader(r);
  if (!len || *len > kMaxPayload || !Readable(r, kPacketHeaderLen + uint64_t(*len))) {
    return std::nullopt;
  }
  return len;
}

bool HasPacket(const TcpReader& r) { return WholePacketLen(r).has_value(); }

// Returns an empty vector both when the packet is not whole and when its payload is empty; in both
// cases r does not move.
std::vector<uint8_t> ExtractPacket(TcpReader& r) {
  auto len = WholePacketLen(r);
  if (!len || *len == 0) return {};
  TcpReader t = r;
  t.Seek(kPacketHeaderLen, kSeekCurrent);
  std::vector<uint8_t> payload(*len);
  if (!t.Read(payload).ok()) return {};
  r = t;
  return payload;
}

// Checks run in order: header readable, length 1 to kMaxPayload, length within maxLength (0 means
// no limit), payload buffered, and, unless allowTrailing, nothing buffered behind this packet. On
// kTrailingBytes the optional want and surplus are filled; e.g. a 10-byte payload with 15 bytes
// behind the header gives want 10, surplus 5.
Errc ExtractPacketDetailed(TcpReader& r, bool allowTrailing, uint32_t maxLength,
                           std::vector<uint8_t>* payload, uint32_t* want, uint32_t* surplus) {
  auto len = PeekHeader(r);
  if (!len) return Errc::kEndOfInput;
  if (*len == 0 || *len > kMaxPayload) return Errc::kPayloadInvalidLength;
  if (maxLength != 0 && *len > maxLength) return Errc::kPayloadTooLong;
  const uint32_t behind = ReadableBytes(r) - uint32_t(kPacketHeaderLen);
  if (behind < *len) return Errc::kEndOfInput;
  if (!allowTrailing && behind > *len) {
    if (want) *want = *len;
    if (surplus) *surplus = behind - *len;
    return Errc::kTrailingBytes;
  }
  TcpReader t = r;
  t.Seek(kPacketHeaderLen, kSeekCurrent);
  payload->resize(*len);
  if (!t.Read(*payload).ok()) return Errc::kEndOfInput;
  r = t;
  return Errc::kOk;
}

// The text for kTrailingBytes, built from the counts ExtractPacketDetailed reported.
std::string TrailingBytesText(uint32_t want, uint32_t surplus) {
  return fmt::format("want to read {}, and {} bytes remain in reader", want, surplus);
}

// Returns the skipped payload length, or 0 with r unmoved; a whole empty packet is skipped and
// also returns 0.
uint32_t SkipPacket(TcpReader& r) {
  auto len = WholePacketLen(r);
  if (!len) return 0;
  r.Seek(kPacketHeaderLen + int64_t(*len), kSeekCurrent);
  return *len;
}

// All or nothing: advances a copy over n whole packets and commits only when all n were buffered;
// n = 0 succeeds without moving.
Errc SkipPackets(TcpReader& r, uint64_t n) {
  TcpReader t = r;
  for (uint64_t i = 0; i < n; ++i) {
    auto len = WholePacketLen(t);
    if (!len) return Errc::kEndOfInput;
    t.Seek(kPacketHeaderLen + int64_t(*len), kSeekCurrent);
  }
  r = t;
  return Errc::kOk;
}

// Peeks the header and the first payload byte; nothing is consumed.
Errc RawPeekPktType(const TcpReader& r, uint8_t* first) {
  uint8_t h[kPacketHeaderLen + 1];
  if (!r.Peek(h).ok()) return Errc::kEndOfInput;
  *first = h[kPacketHeaderLen];
  return Errc::kOk;
}

Errc PeekPktCommand(const TcpReader& r, uint8_t* command) { return RawPeekPktType(r, command); }

// Classifies by the first payload byte; 0xFE counts as EOF only when the payload is under 9 bytes,
// and a longer 0xFE packet is kOther.
Errc PeekPktType(const TcpReader& r, MySQLPacketType* type) {
  uint8_t h[kPacketHeaderLen + 1];
  if (!r.Peek(h).ok()) return Errc::kEndOfInput;
  const uint32_t len = HeaderPayloadLen(h);
  switch (h[kPacketHeaderLen]) {
    case 0x00: *type = MySQLPacketType::kOk; break;
    case 0xFB: *type = MySQLPacketType::kLocalInfile; break;
    case 0xFE: *type = len < 9 ? MySQLPacketType::kEof : MySQLPacketType::kOther; break;
    case 0xFF: *type = MySQLPacketType::kErr; break;
    default: *type = MySQLPacketType::kOther; break;
  }
  return Errc::kOk;
}

// Reads at the current stream position, not inside a framed packet. LenEncSize gives the total
// width from the first byte, or 0 for a byte that starts no length-encoded integer; e.g. 0xFC 0x34
// 0x12 gives width 3, value 0x1234, and moves 3 bytes. Nothing moves on failure.
Errc ExtractLengthEncodedInteger(TcpReader& r, uint64_t* value) {
  uint8_t b[9];
  if (!r.Peek(std::span(b, 1)).ok()) return Errc::kEndOfInput;
  const size_t n = LenEncSize(b[0]);
  if (n == 0) return Errc::kNotLengthEncoded;
  if (!r.Peek(std::span(b, n)).ok()) return Errc::kEndOfInput;
  *value = n == 1 ? b[0] : LoadLe(b + 1, n - 1);
  r.Seek(int64_t(n), kSeekCurrent);
  return Errc::kOk;
}

std::optional<std::string> extractCString(TcpReader& r) { return r.ReadCString(false); }

// One length byte, then that many bytes; nothing is consumed unless all are buffered. A length of
// 0 yields an empty string and consumes only the length byte.
std::optional<std::string> extractPascalString(TcpReader& r) {
  uint8_t n;
  if (!r.Peek(std::span(&n, 1)).ok()) return std::nullopt;
  if (!Readable(r, 1 + uint64_t(n))) return std::nullopt;
  TcpReader t = r;
  t.Seek(1, kSeekCurrent);
  std::string s(n, '\0');
  if (n && !t.Read(std::span(reinterpret_cast<uint8_t*>(s.data()), n)).ok()) return std::nullopt;
  r = t;
  return s;
}

// The bytes before the first zero, or nullopt when there is no zero.
std::optional<std::span<const uint8_t>> CutAtZero(std::span<const uint8_t> bytes) {
  auto it = std::find(bytes.begin(), bytes.end(), uint8_t(0));
  if (it == bytes.end()) return std::nullopt;
  return bytes.first(size_t(it - bytes.begin()));
}

namespace {

// OK fields need at most 1 + 9 + 9 + 2 + 2 bytes.
constexpr size_t kOkFieldsMax = 23;

// Copies at most kOkFieldsMax payload bytes and parses them with header as the expected marker. On
// success the whole packet is skipped, including any status text beyond the copy. Payloads under 7
// bytes are refused before parsing.
Errc ExtractOkWith(TcpReader& r, okPacket* ok, uint8_t header) {
  std::array<uint8_t, kPacketHeaderLen + kOkFieldsMax> buf;
  size_t copied = 0;
  auto len = PeekWhole(r, buf, &copied);
  if (!len) return Errc::kEndOfInput;
  if (*len < 7) return Errc::kEndOfInput;
  Errc e = ParseOkPayload(std::span(buf).subspan(kPacketHeaderLen, copied), ok, header);
  if (e != Errc::kOk) return e;
  r.Seek(kPacketHeaderLen + int64_t(*len), kSeekCurrent);
  return Errc::kOk;
}

}  // namespace

// Logs the warning count at debug level when it is not 0.
Errc ExtractOkPacket(TcpReader& r, okPacket* ok) {
  Errc e = ExtractOkWith(r, ok, 0x00);
  if (e == Errc::kOk && ok->warnings != 0) Debugln("Warnings:", ok->warnings);
  return e;
}

// The OK-shaped result-set terminator whose marker is 0xFE.
Errc ExtractResultEndOkPacket(TcpReader& r, okPacket* ok) { return ExtractOkWith(r, ok, 0xFE); }

// Requires the whole packet and at least 9 payload bytes. It copies at most kErrKeepBytes into
// storage and parses from there, so a longer message is cut at that length. The whole packet is
// consumed on success.
Errc ExtractErrPacket(TcpReader& r, errPacket* err, std::string* storage) {
  auto len = WholePacketLen(r);
  if (!len || *len < 9) return Errc::kEndOfInput;
  const uint32_t keep = std::min(*len, kErrKeepBytes);
  storage->resize(keep);
  TcpReader t = r;
  t.Seek(kPacketHeaderLen, kSeekCurrent);
  if (!t.Peek(std::span(reinterpret_cast<uint8_t*>(storage->data()), keep)).ok()) {
    return Errc::kEndOfInput;
  }
  Errc e = ParseErrPayload(std::span(reinterpret_cast<const uint8_t*>(storage->data()), keep), err);
  if (e != Errc::kOk) return e;
  r.Seek(kPacketHeaderLen + int64_t(*len), kSeekCurrent);
  return Errc::kOk;
}

Errc ExtractEofPacket(TcpReader& r, eofPacket* eof) {
  // Room for five payload bytes: marker, warnings, status. A longer payload is parsed from its
  // first five bytes and still consumed whole.
  std::array<uint8_t, kPacketHeaderLen + 5> buf;
  size_t copied = 0;
  auto len = PeekWhole(r, buf, &copied);
  if (!len) return Errc::kEndOfInput;
  Errc e = ParseEofPayload(std::span(buf).subspan(kPacketHeaderLen, copied), eof);
  if (e != Errc::kOk) return e;
  r.Seek(kPacketHeaderLen + int64_t(*len), kSeekCurrent);
  return Errc::kOk;
}

namespace {

// ExtractPacketDetailed into a fixed buffer, for the short replies whose
// maximum length is known.
template <size_t N>
Errc ExtractShort(TcpReader& r, std::array<uint8_t, N>& payload, uint32_t* len) {
  auto hl = PeekHeader(r);
  if (!hl) return Errc::kEndOfInput;
  if (*hl == 0 || *hl > kMaxPayload) return Errc::kPayloadInvalidLength;
  if (*hl > N) return Errc::kPayloadTooLong;
  if (!Readable(r, kPacketHeaderLen + uint64_t(*hl))) return Errc::kEndOfInput;
  TcpReader t = r;
  t.Seek(kPacketHeaderLen, kSeekCurrent);
  if (!t.Read(std::span(payload.data(), *hl)).ok()) return Errc::kEndOfInput;
  *len = *hl;
  r = t;
  return Errc::kOk;
}

}  // namespace

// Framing admits 1 to 12 payload bytes; ParsePrepareOkPayload judges the exact layout.
Errc ExtractPrepareOKPacket(TcpReader& r, PrepareOk* ok) {
  std::array<uint8_t, 12> p;
  uint32_t len = 0;
  if (Errc e = ExtractShort(r, p, &len); e != Errc::kOk) return e;
  return ParsePrepareOkPayload(std::span(p.data(), len), ok);
}

// The payload must be command byte 25 followed by a 4-byte id. 1 to 4 payload bytes return
// kEndOfInput before framing, and more than 5 return kPayloadTooLong from ExtractShort.
Errc extractPrepstmtCloseRequest(TcpReader& r, uint32_t* statementId) {
  auto hl = PeekHeader(r);
  if (hl && *hl > 0 && *hl < 5) return Errc::kEndOfInput;
  // Framing runs on a copy, so a wrong command byte leaves r unmoved.
  TcpReader t = r;
  std::array<uint8_t, 5> p;
  uint32_t len = 0;
  if (Errc e = ExtractShort(t, p, &len); e != Errc::kOk) return e;
  if (p[0] != 25) return Errc::kUnexpectedValue;
  *statementId = LoadLe32(p.data() + 1);
  r = t;
  return Errc::kOk;
}

// Only a whole packet of 7 to 1024 payload bytes is parsed. r moves past it only when
// ParseGreetingPayload recognized a type; otherwise a default Greeting comes back.
Greeting ExtractWelcomePacket(TcpReader& r) {
  auto len = WholePacketLen(r);
  if (!len || *len <= 6) return {};
  // Greetings are short; anything larger than this is no greeting and is
  // not worth copying.
  constexpr uint32_t kMaxGreeting = 1024;
  if (*len > kMaxGreeting) return {};
  std::array<uint8_t, kPacketHeaderLen + kMaxGreeting> buf;
  if (!r.Peek(std::span(buf.data(), kPacketHeaderLen + *len)).ok()) return {};
  Greeting g = ParseGreetingPayload(std::span(buf.data() + kPacketHeaderLen, *len));
  if (g.type != MySQLHandshakeType::kNone) r.Seek(kPacketHeaderLen + int64_t(*len), kSeekCurrent);
  return g;
}

// Returns 0 when no whole TLS record is buffered, consuming nothing. Otherwise it skips the record
// and returns 1 when more bytes remain readable, or 2 when none remain.
int _isSslPacket(TcpReader& r) {
  uint8_t h[kTlsHeaderLen];
  if (!r.Peek(h).ok()) return 0;
  auto len = TlsRecordLen(h);
  if (!len || !Readable(r, kTlsHeaderLen + uint64_t(*len))) return 0;
  r.Seek(int64_t(kTlsHeaderLen + *len), kSeekCurrent);
  return ReadableBytes(r) > 0 ? 1 : 2;
}

}  // namespace zq::agents::proto::mysql
