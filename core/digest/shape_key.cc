#include "core/digest/shape_key.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bytes/short_copy.h"
#include "core/digest/chars.h"

namespace zq::core::digest {
namespace {

// What a byte is to the shape. The digester reads every accepted byte by
// the same rule whatever the digits around it are: letters and "_" by the
// word rule, blanks by the blank rule, the operators by the default rule,
// numbers by the number rule (alone) or the word rule's digit run (after a
// letter).
enum class ShapeByte : uint8_t {
  kRefused,
  kHexLetter,    // a-f, A-F: a digit run after one may be part of a hex literal
  kOtherLetter,  // g-z, G-Z
  kUnderscore,
  kDigit,
  kBlank,  // blank, tab, line feed, vertical tab, form feed, carriage return
  kOpen,   // "("
  kPlain,  // = < > , ) *
};

constexpr auto kShapeByte = [] {
  std::array<ShapeByte, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<uint8_t>(i);
    ShapeByte b = ShapeByte::kRefused;
    if (IsHexLetter(c)) b = ShapeByte::kHexLetter;
    else if (IsLetter(c)) b = ShapeByte::kOtherLetter;
    else if (IsDigit(c)) b = ShapeByte::kDigit;
    else if (c == '_') b = ShapeByte::kUnderscore;
    else if (c == ' ' || (c >= '\t' && c <= '\r')) b = ShapeByte::kBlank;
    else if (c == '(') b = ShapeByte::kOpen;
    else if (c == '=' || c == '<' || c == '>' || c == ',' || c == ')' || c == '*') b = ShapeByte::kPlain;
    t[static_cast<size_t>(i)] = b;
  }
  return t;
}();

bool isLetter(ShapeByte b) { return b == ShapeByte::kHexLetter || b == ShapeByte::kOtherLetter; }

constexpr size_t kBlock = 16;

// The bytes a shape keeps as they are.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const ShapeByte b = kShapeByte[static_cast<size_t>(i)];
    t[static_cast<size_t>(i)] = b != ShapeByte::kRefused && b != ShapeByte::kDigit && b != ShapeByte::kOpen;
  }
  return t;
}();

// Whether the shape so far, blanks at its end left out, ends with the
// letters of w (lower case) in either case. A "(" after "in", "value",
// "values" or "field" opens a list whose contents another rule reads (a
// longer word with that ending is refused too: the test stays simple and
// errs on the safe side).
bool endsWithWord(const char* s, uint32_t n, std::string_view w) {
  while (n > 0 && kShapeByte[static_cast<uint8_t>(s[n - 1])] == ShapeByte::kBlank) --n;
  if (n < w.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (ToLower(static_cast<uint8_t>(s[n - w.size() + i])) != static_cast<uint8_t>(w[i])) return false;
  }
  return true;
}

// Whether "(" at p is followed, after blanks, by a word starting with
// "select": a sub-query, digested by a nested call.
bool opensSelect(std::string_view t, size_t p) {
  size_t i = p + 1;
  while (i < t.size() && kShapeByte[static_cast<uint8_t>(t[i])] == ShapeByte::kBlank) ++i;
  static constexpr std::string_view kSelect = "select";
  if (t.size() - i < kSelect.size()) return false;
  for (size_t k = 0; k < kSelect.size(); ++k) {
    if (ToLower(static_cast<uint8_t>(t[i + k])) != static_cast<uint8_t>(kSelect[k])) return false;
  }
  return true;
}

uint64_t hashOf(const char* s, uint32_t n) {
  constexpr uint64_t kMul = 0xFF51AFD7ED558CCDULL;
  uint64_t h = n * 0x9E3779B97F4A7C15ULL;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    h = (h ^ w) * kMul;
  }
  if (i < n) {
    uint64_t w = 0;
    for (uint32_t k = i; k < n; ++k) w |= uint64_t{static_cast<uint8_t>(s[k])} << (8 * (k - i));
    h = (h ^ w) * kMul;
  }
  return h ^ (h >> 31);
}

// The number of bytes from i on, before the end, that are neither a
// digit nor "(" nor refused: those the shape keeps as they are.
#if defined(__SSE2__)
// Sixteen at a time where the vector unit has them (every x86-64): each
// class is a range or a byte, tested in every lane at once. A text's last
// block is read as its last sixteen bytes (which overlap the ones before),
// so that nothing past its end is read; a text shorter than a block goes
// byte by byte.
uint32_t specialLanes(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Lane x lies in [lo, lo + len) when x - lo, offset to the signed
  // range's bottom, is below its bottom plus len.
  const auto in = [](__m128i x, char lo, char len) {
    const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(-128 - lo)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + len)));
  };
  const __m128i letter = in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
  const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), in(v, '\t', 5));
  const __m128i ops = _mm_or_si128(in(v, '<', 3), _mm_or_si128(in(v, ')', 2), _mm_cmpeq_epi8(v, _mm_set1_epi8(','))));
  const __m128i plain =
      _mm_or_si128(_mm_or_si128(letter, blank), _mm_or_si128(ops, _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
  return static_cast<uint32_t>(~_mm_movemask_epi8(plain)) & 0xFFFF;
}
#endif

size_t plainRun(const char* p, size_t n, size_t i) {
#if defined(__SSE2__)
  if (n >= kBlock) {
    size_t k = i;
    while (true) {
      uint32_t m;
      if (n - k >= kBlock) {
        m = specialLanes(p + k);
      } else {
        m = specialLanes(p + n - kBlock) >> (kBlock - (n - k));
        if (m == 0) return n - i;
      }
      if (m != 0) return k + static_cast<size_t>(std::countr_zero(m)) - i;
      k += kBlock;
      if (k == n) return n - i;
    }
  }
#endif
  size_t k = i;
  while (k < n && kPlainByte[static_cast<uint8_t>(p[k])]) ++k;
  return k - i;
}

}  // namespace

bool ShapeDecides(const Settings& s) {
  if (s.preserveAllLiterals || s.preserveLiteralRegexp || s.tablesStripRegexp || s.whereClauseStripRegexp) {
    return false;
  }
  for (const auto& re : s.columnStripRegexp) {
    if (re) return false;
  }
  if (!s.digestFlagTriggers.empty()) return false;
  if (s.maxDigestLength < static_cast<int64_t>(kShapeKeyMax)) return false;
  // A prefix is compared with the text's own bytes: with a digit in it,
  // texts of one shape could collapse differently.
  for (const auto& pfx : s.pfxCollapse) {
    for (const char c : pfx) {
      if (IsDigit(static_cast<uint8_t>(c))) return false;
    }
  }
  return true;
}

bool MakeShapeKey(std::string_view t, ShapeKey* key) {
  const size_t n = t.size();
  if (n == 0 || n > kShapeKeyMax) return false;
  const char* in = t.data();
  char* out = key->text;
  uint32_t o = 0;
  size_t i = 0;
  while (i < n) {
    // The bytes up to the next digit, "(" or refused byte are the shape's
    // own.
    size_t run = plainRun(in, n, i);
    while (run >= kBlock) {
      std::memcpy(out + o, in + i, kBlock);
      o += kBlock;
      i += kBlock;
      run -= kBlock;
    }
    bytes::CopyShort(out + o, in + i, run);
    o += static_cast<uint32_t>(run);
    i += run;
    if (i == n) break;
    const auto c = static_cast<uint8_t>(in[i]);
    const ShapeByte b = kShapeByte[c];
    if (b == ShapeByte::kDigit) {
      // After a hex letter or "_" the run may join a hex literal; a word
      // byte after it makes it a hex, exponent or word of its own.
      if (i > 0) {
        const ShapeByte before = kShapeByte[static_cast<uint8_t>(in[i - 1])];
        if (before == ShapeByte::kHexLetter || before == ShapeByte::kUnderscore) return false;
      }
      size_t j = i + 1;
      while (j < n && IsDigit(static_cast<uint8_t>(in[j]))) ++j;
      if (j < n) {
        const ShapeByte after = kShapeByte[static_cast<uint8_t>(in[j])];
        if (isLetter(after) || after == ShapeByte::kUnderscore) return false;
      }
      out[o++] = '0';
      i = j;
      continue;
    }
    if (b != ShapeByte::kOpen) return false;
    if (endsWithWord(out, o, "in") || endsWithWord(out, o, "value") || endsWithWord(out, o, "values") ||
        endsWithWord(out, o, "field") || opensSelect(t, i)) {
      return false;
    }
    out[o++] = '(';
    ++i;
  }
  key->len = o;
  key->hash = hashOf(out, o);
  return true;
}

}  // namespace zq::core::digest
