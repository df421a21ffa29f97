// JsonLine: writes one line of JSON members into a string, fast.
//
// Contract: the pieces are written through a pointer into a buffer on the
// stack, which goes to the end of `out` (appended to, never overwritten)
// when it is full and at Flush(); the owner calls Flush() once, at the
// end. A line of a few hundred bytes thus costs one append, and each piece
// a bounds test and plain stores. Keys are literals written as they are
// (their quotes, colon and separator included). Texts become JSON
// strings: plain printable ASCII as is, the quote, the backslash and
// control bytes escaped, valid UTF-8 sequences copied and every other
// byte written as U+FFFD, so every line parses whatever the bytes were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zq::tools::replay {

namespace json_detail {

// The JSON form of a byte is at most six bytes long (\u00XX, \ufffd).
inline constexpr size_t kMaxEscape = 6;

struct Escaped {
  char* out;
  const char* in;
};
// Escapes from `in` up to `stop` at `out`, reading a multi-byte sequence
// begun before `stop` on up to `end`; at most kMaxEscape bytes out per
// byte in. Returns where both stopped (`in` at or just past `stop`).
Escaped Escape(char* out, const char* in, const char* stop, const char* end);
// The decimal digits of v (no sign), at most 20 bytes.
char* Decimal(char* out, uint64_t v);
// Sixteen lower-case hex digits.
char* Hex16(char* out, uint64_t v);

template <size_t N>
char* Literal(char* o, const char (&s)[N]) {
  std::memcpy(o, s, N - 1);
  return o + N - 1;
}

template <class U>
[[gnu::always_inline]] inline U Load(const char* s) {
  U v;
  std::memcpy(&v, s, sizeof v);
  return v;
}

template <class U>
[[gnu::always_inline]] inline void Store(char* o, U v) {
  std::memcpy(o, &v, sizeof v);
}

// A byte is plain (copied as is) when it is printable ASCII other than the
// quote and the backslash.
#if defined(__SSE2__)
// Bit i set when byte i of v is not plain. Compared as signed, bytes from
// 0x80 are below 0x20 as well.
[[gnu::always_inline]] inline unsigned NotPlainMask(__m128i v) {
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
}
#else
// The top bit of every byte of w that is not plain (the usual bit tricks:
// a byte below N borrows into its top bit when N is taken from every
// byte). A borrow can also mark a byte above a marked one, so only the
// lowest mark is exact; none at all when every byte is plain.
inline uint64_t NotPlainMarks(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto zeroByte = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  return (w & kHigh) | below20 | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\'));
}
#endif

// The longest text CopyShortPlain takes.
inline constexpr size_t kShortText = 16;

// Copies the n (at most kShortText) bytes at s to o when every one is
// plain, in at most two loads that overlap and one test: most texts of an
// event (user, database, origin, verb) are that short. False otherwise
// (bytes may have been written at o; they are written over).
[[gnu::always_inline]] inline bool CopyShortPlain(char* o, const char* s, size_t n) {
  // The bytes as two words, padded with a plain byte where there are none.
  constexpr uint64_t kPad = 0x6161616161616161ULL;
  uint64_t a, b;
  if (n >= 8) {
    a = Load<uint64_t>(s), b = Load<uint64_t>(s + n - 8);
    Store(o, a);
    Store(o + n - 8, b);
  } else if (n >= 4) {
    const uint32_t x = Load<uint32_t>(s), y = Load<uint32_t>(s + n - 4);
    Store(o, x);
    Store(o + n - 4, y);
    a = x | uint64_t{y} << 32, b = kPad;
  } else if (n > 0) {
    const auto c = [&](size_t k) { return uint64_t(uint8_t(s[k])); };
    a = (kPad << 24) | c(0) | c(n / 2) << 8 | c(n - 1) << 16, b = kPad;
    o[0] = s[0], o[n / 2] = s[n / 2], o[n - 1] = s[n - 1];
  } else {
    return true;
  }
#if defined(__SSE2__)
  return NotPlainMask(_mm_set_epi64x(static_cast<int64_t>(b), static_cast<int64_t>(a))) == 0;
#else
  return (NotPlainMarks(a) | NotPlainMarks(b)) == 0;
#endif
}

}  // namespace json_detail

class JsonLine {
 public:
  static constexpr size_t kSize = 4096;

  explicit JsonLine(std::string& out) : out_(out) {}
  JsonLine(const JsonLine&) = delete;
  JsonLine& operator=(const JsonLine&) = delete;

  template <size_t N>
  void Literal(const char (&s)[N]) {
    static_assert(N <= kSize);
    commit(json_detail::Literal(room(N), s));
  }

  // `key` (may be empty) and `v` as a JSON string.
  template <size_t N>
  void Text(const char (&key)[N], std::string_view v) {
    static_assert(N + 2 + json_detail::kMaxEscape * json_detail::kShortText <= kSize);
    if (v.size() <= json_detail::kShortText) {
      char* o = json_detail::Literal(room(N + json_detail::kMaxEscape * json_detail::kShortText + 2), key);
      *o++ = '"';
      if (json_detail::CopyShortPlain(o, v.data(), v.size())) {
        o += v.size();
      } else {
        o = json_detail::Escape(o, v.data(), v.data() + v.size(), v.data() + v.size()).out;
      }
      *o++ = '"';
      commit(o);
      return;
    }
    if (v.size() <= (kSize - N - 2) / json_detail::kMaxEscape) {
      char* o = json_detail::Literal(room(N + json_detail::kMaxEscape * v.size() + 2), key);
      *o++ = '"';
      o = json_detail::Escape(o, v.data(), v.data() + v.size(), v.data() + v.size()).out;
      *o++ = '"';
      commit(o);
      return;
    }
    commit(json_detail::Literal(room(N), key));
    longText(v);
  }

  // `key` and the decimal form of an integer.
  template <size_t N, class Int>
  void Number(const char (&key)[N], Int v) {
    static_assert(std::is_integral_v<Int>);
    char* o = json_detail::Literal(room(N + 21), key);
    uint64_t magnitude = static_cast<uint64_t>(v);
    if constexpr (std::is_signed_v<Int>) {
      if (v < 0) {
        *o++ = '-';
        magnitude = 0 - magnitude;
      }
    }
    commit(json_detail::Decimal(o, magnitude));
  }

  // `key` and the decimal form of v as a JSON string; an empty one for 0
  // (an id that is not known).
  template <size_t N>
  void IdText(const char (&key)[N], uint64_t v) {
    char* o = json_detail::Literal(room(N + 22), key);
    *o++ = '"';
    if (v != 0) o = json_detail::Decimal(o, v);
    *o++ = '"';
    commit(o);
  }

  // `key` and v as a string of sixteen hex digits.
  template <size_t N>
  void HexId(const char (&key)[N], uint64_t v) {
    char* o = json_detail::Literal(room(N + 18), key);
    *o++ = '"';
    o = json_detail::Hex16(o, v);
    *o++ = '"';
    commit(o);
  }

  void Flush() {
    out_.append(buf_, static_cast<size_t>(p_ - buf_));
    p_ = buf_;
  }

 private:
  // REQUIRES: n <= kSize. Where at least n free bytes start.
  char* room(size_t n) {
    if (static_cast<size_t>(buf_ + kSize - p_) < n) Flush();
    return p_;
  }
  void commit(char* end) { p_ = end; }
  // A text too long for one reservation, in pieces.
  void longText(std::string_view v);

  std::string& out_;
  char buf_[kSize];
  char* p_ = buf_;
};

}  // namespace zq::tools::replay
