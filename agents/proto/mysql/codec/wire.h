// MySQL wire primitives over contiguous bytes: packet headers, little-endian
// integers and length-encoded values.
//
// Everything here works on spans the caller already holds; nothing reads
// beyond the span it is given and nothing allocates. A `ByteCursor` walks a
// span and fails (returns false / nullopt, position unchanged) when a value
// would run past its end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace zq::agents::proto::mysql {

using Bytes = std::span<const uint8_t>;

inline constexpr size_t kPacketHeaderLen = 4;
// Longest payload framed whole. Longer ones (0xFFFFFF: the first piece of
// a split payload) are framed by nobody: statement texts, long data and
// result rows of that size are stepped over as they arrive (PacketSkipper),
// every other reader treats them as malformed.
inline constexpr uint32_t kMaxPayload = 0xFFFFFC;

// First payload bytes that mark a server packet's kind. kErrMarker starts
// an ERR packet (and MariaDB's progress reports, which look like one);
// kEofMarker starts an EOF packet, and under CLIENT_DEPRECATE_EOF the OK
// packet that ends a result set. A text row starts with kEofMarker only
// when its first value is 16 MiB or more long (an 8-byte length follows
// the marker), and never with kErrMarker.
inline constexpr uint8_t kEofMarker = 0xFE;
inline constexpr uint8_t kErrMarker = 0xFF;
// The error code of MariaDB's progress reports.
inline constexpr uint16_t kProgressReportCode = 0xFFFF;

inline uint16_t LoadLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe24(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
inline uint32_t LoadLe32(const uint8_t* p) { return LoadLe24(p) | (uint32_t(p[3]) << 24); }
inline uint64_t LoadLe(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// The payload length a 4-byte packet header announces: its first three
// bytes, little-endian. Every caller holds the whole header, so the length
// is one word read with the sequence byte masked off, not three byte loads
// put together: the walk over a result set's rows reads it for every row.
inline uint32_t HeaderPayloadLen(const uint8_t* hdr) {
  uint32_t w;
  std::memcpy(&w, hdr, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w & 0xFFFFFFu;
}

// Bytes a length-encoded integer with this first byte occupies, first byte
// included; 0 for 0xFB and 0xFF, which start no integer.
inline size_t LenEncSize(uint8_t first) {
  if (first <= 250) return 1;
  switch (first) {
    case 0xFC: return 3;
    case 0xFD: return 4;
    case 0xFE: return 9;
    default: return 0;
  }
}

struct ByteCursor {
  Bytes bytes;
  size_t pos = 0;

  size_t remaining() const { return bytes.size() - pos; }
  bool Skip(size_t n) {
    if (n > remaining()) return false;
    pos += n;
    return true;
  }
  std::optional<uint8_t> U8() {
    if (remaining() < 1) return std::nullopt;
    return bytes[pos++];
  }
  std::optional<uint16_t> U16() {
    if (remaining() < 2) return std::nullopt;
    uint16_t v = LoadLe16(bytes.data() + pos);
    pos += 2;
    return v;
  }
  std::optional<uint32_t> U32() {
    if (remaining() < 4) return std::nullopt;
    uint32_t v = LoadLe32(bytes.data() + pos);
    pos += 4;
    return v;
  }
  // A length-encoded integer; nullopt for 0xFB/0xFF or when cut short.
  std::optional<uint64_t> LenEnc() {
    if (remaining() < 1) return std::nullopt;
    size_t n = LenEncSize(bytes[pos]);
    if (n == 0 || n > remaining()) return std::nullopt;
    uint64_t v = n == 1 ? bytes[pos] : LoadLe(bytes.data() + pos + 1, n - 1);
    pos += n;
    return v;
  }
  // The text up to the next zero byte (excluded), moving past the zero.
  std::optional<std::string_view> CString() {
    for (size_t i = pos; i < bytes.size(); ++i) {
      if (bytes[i] == 0) {
        std::string_view s(reinterpret_cast<const char*>(bytes.data() + pos), i - pos);
        pos = i + 1;
        return s;
      }
    }
    return std::nullopt;
  }
};

inline std::string_view AsText(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace zq::agents::proto::mysql
