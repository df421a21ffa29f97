/*
 * Validates user and database names by decoding them as UTF-8. User names use a lenient decoder,
 * while database names use a strict one that also refuses overlong forms, surrogates and values
 * past U+10FFFF. Both decoders turn a bad sequence into U+FFFD and step one byte. U+FFFD is above
 * the 0xFFFB ceiling that both tests apply, so any malformed byte fails the name.
 */
#include "agents/proto/mysql/codec/names.h"

#include <cstddef>
#include <cstdint>

namespace zq::agents::proto::mysql {

namespace {

// Decodes one UTF-8 character; invalid sequences give U+FFFD.
uint32_t NextRune(std::string_view s, size_t* i) {
  const uint8_t c = uint8_t(s[*i]);
  // The lead byte sets the length: 0xxxxxxx gives one byte, 110xxxxx two, 1110xxxx three and
  // 11110xxx four. A continuation byte, or a byte of 0xF8 and above, gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || *i + n > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  // 0x7F >> n keeps the lead byte's payload bits, for example 0x1F for two bytes. So C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  uint32_t r = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const uint8_t cc = uint8_t(s[*i + k]);
    if ((cc >> 6) != 2) {
      ++*i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  *i += n;
  return r;
}

constexpr uint32_t kRuneError = 0xFFFD;

// One UTF-8 character from s[i]; invalid or truncated sequences give
// (kRuneError, 1), like the usual decoders, so they fail the name test.
uint32_t decodeRune(std::string_view s, size_t i, size_t* width) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c0 = b(0);
  *width = 1;
  if (c0 < 0x80) return c0;
  size_t n;
  uint32_t r, min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (i + n > s.size()) return kRuneError;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *width = n;
  return r;
}

}  // namespace

bool ValidUserName(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    const uint32_t r = NextRune(s, &i);
    if (r < 32 || r > 0xFFFB) return false;
    ++chars;
  }
  // Characters are counted, not bytes, so 32 two-byte characters (64 bytes) still pass.
  return chars >= 1 && chars <= kMaxUserLen;
}

bool ValidDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.back() == ' ') return false;
  for (size_t i = 0; i < name.size();) {
    size_t w;
    const uint32_t r = decodeRune(name, i, &w);
    // 0xE9 lies in the 0x7F..0xC1FF band, so "é" fails here even though it passes the user-name
    // test.
    if (r < 32 || r == '.' || r == '/' || r == '\\' || (r >= 0x7F && r <= 0xC1FF) || r > 0xFFFB) return false;
    i += w;
  }
  return true;
}

}  // namespace zq::agents::proto::mysql
