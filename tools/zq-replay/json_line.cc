#include "tools/zq-replay/json_line.h"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zq::tools::replay {
namespace json_detail {
namespace {

// Length of the valid UTF-8 sequence at s (before end), or 0 when it is
// not one.
size_t utf8Len(const char* s, const char* end) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(0);
  size_t n;
  uint32_t min, r;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n > static_cast<size_t>(end - s)) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Printable ASCII other than the quote and the backslash: copied as is.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool plain(char c) { return kPlain[static_cast<uint8_t>(c)]; }

// Words are looked at in memory order only where it is the order of their
// bits from the lowest.
constexpr bool kWords = std::endian::native == std::endian::little;

// Index of the first byte of w (eight bytes in memory order) that is not
// plain, 8 when all are.
size_t firstNotPlain(uint64_t w) {
#if defined(__SSE2__)
  return static_cast<size_t>(std::countr_zero(NotPlainMask(_mm_cvtsi64_si128(static_cast<int64_t>(w))) | 0x100u));
#else
  const uint64_t marks = NotPlainMarks(w);  // only the lowest is exact
  return marks == 0 ? 8 : static_cast<size_t>(std::countr_zero(marks)) / 8;
#endif
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape of the byte at s, which is not plain; a valid multi-byte
// sequence (read up to `end`) is copied whole.
char* escapeOne(char* o, const char*& s, const char* end) {
  const uint8_t c = static_cast<uint8_t>(*s);
  if (c >= 0x80) {
    const size_t n = utf8Len(s, end);
    if (n == 0) {
      o = Literal(o, "\\ufffd");
      ++s;
    } else {
      std::memcpy(o, s, n);
      o += n;
      s += n;
    }
    return o;
  }
  ++s;
  switch (c) {
    case '"': return Literal(o, "\\\"");
    case '\\': return Literal(o, "\\\\");
    case '\n': return Literal(o, "\\n");
    case '\r': return Literal(o, "\\r");
    case '\t': return Literal(o, "\\t");
    default:
      if (c < 0x20) {
        o = Literal(o, "\\u00");
        *o++ = kHexDigits[c >> 4];
        *o++ = kHexDigits[c & 0xF];
      } else {
        *o++ = static_cast<char>(c);
      }
      return o;
  }
}

// "00" .. "99" and "00" .. "ff": two digits in one copy.
constexpr std::array<char, 200> kDecimalPairs = [] {
  std::array<char, 200> t{};
  for (size_t i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (size_t i = 0; i < 256; ++i) {
    t[2 * i] = kHexDigits[i >> 4];
    t[2 * i + 1] = kHexDigits[i & 0xF];
  }
  return t;
}();

char* pair(char* o, uint32_t v) {
  std::memcpy(o, &kDecimalPairs[2 * v], 2);
  return o + 2;
}

// Exactly four and exactly eight digits, leading zeros written.
char* four(char* o, uint32_t v) { return pair(pair(o, v / 100), v % 100); }
char* eight(char* o, uint32_t v) { return four(four(o, v / 10000), v % 10000); }

// One to eight digits, no leading zeros: the digit count is found by
// comparisons, then the digits go out two at a time.
char* upToEight(char* o, uint32_t v) {
  if (v < 100) {
    if (v < 10) {
      *o = static_cast<char>('0' + v);
      return o + 1;
    }
    return pair(o, v);
  }
  if (v < 10000) {
    if (v < 1000) {
      *o = static_cast<char>('0' + v / 100);
      return pair(o + 1, v % 100);
    }
    return four(o, v);
  }
  if (v < 1000000) {
    if (v < 100000) {
      *o = static_cast<char>('0' + v / 10000);
      return four(o + 1, v % 10000);
    }
    return four(pair(o, v / 10000), v % 10000);
  }
  if (v < 10000000) {
    *o = static_cast<char>('0' + v / 1000000);
    return four(pair(o + 1, v / 10000 % 100), v % 10000);
  }
  return eight(o, v);
}

}  // namespace

Escaped Escape(char* o, const char* s, const char* stop, const char* end) {
  // Plain bytes are stored before they are looked at: those before the
  // first byte that is not plain count, the rest is written over.
  while (s < stop) {
    const size_t r = static_cast<size_t>(stop - s);
#if defined(__SSE2__)
    if (r >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const unsigned marks = NotPlainMask(v);
      if (marks == 0) {
        s += 16;
        o += 16;
        continue;
      }
      const size_t k = static_cast<size_t>(std::countr_zero(marks));
      s += k;
      o += k;
      o = escapeOne(o, s, end);
      continue;
    }
#endif
    if (kWords && r >= 8) {
      const uint64_t w = Load<uint64_t>(s);
      Store(o, w);
      const size_t k = firstNotPlain(w);
      s += k;
      o += k;
      if (k == 8) continue;
    } else if (kWords && CopyShortPlain(o, s, r)) {
      o += r;
      s += r;
      break;
    } else {
      while (s < stop && plain(*s)) *o++ = *s++;
      if (s == stop) break;
    }
    o = escapeOne(o, s, end);
  }
  return {o, s};
}

char* Decimal(char* o, uint64_t v) {
  constexpr uint64_t k1e8 = 100000000;
  if (v < k1e8) return upToEight(o, static_cast<uint32_t>(v));
  const uint64_t high = v / k1e8;
  if (high < k1e8) {
    o = upToEight(o, static_cast<uint32_t>(high));
  } else {
    o = upToEight(o, static_cast<uint32_t>(high / k1e8));
    o = eight(o, static_cast<uint32_t>(high % k1e8));
  }
  return eight(o, static_cast<uint32_t>(v % k1e8));
}

char* Hex16(char* o, uint64_t v) {
  for (size_t i = 8; i-- > 0; v >>= 8) std::memcpy(o + 2 * i, &kHexPairs[2 * (v & 0xFF)], 2);
  return o + 16;
}

}  // namespace json_detail

void JsonLine::longText(std::string_view v) {
  const char* s = v.data();
  const char* const end = s + v.size();
  *room(1) = '"';
  commit(p_ + 1);
  // Each piece reserves the worst case of its bytes and the closing quote.
  constexpr size_t kPiece = (kSize - 1) / json_detail::kMaxEscape;
  while (s < end) {
    const size_t len = std::min(static_cast<size_t>(end - s), kPiece);
    const json_detail::Escaped e = json_detail::Escape(room(json_detail::kMaxEscape * len + 1), s, s + len, end);
    commit(e.out);
    s = e.in;
  }
  *room(1) = '"';
  commit(p_ + 1);
}

}  // namespace zq::tools::replay
