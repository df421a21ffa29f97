// Length scanners over an input view: literals, words and runs. Each takes
// the view and a start index and returns a length (0 = nothing there).
#pragma once

#include <cstdint>

#include "core/digest/view.h"

namespace zq::core::digest {

inline constexpr int kNoQuote = -1;

// Length of the quoted literal (or quoted name) opening at p with quote q;
// a backslash run of odd length escapes a quote, and a literal that is
// followed, after optional whitespace, by another opening q (or by the
// alternative quote a, which then swaps roles with q) continues there.
// An unterminated literal runs to the end of the view.
int32_t SkipStringLiteral(const InView& v, int32_t p, int q, int a);

// Length of the number literal at p (0 when none starts there); `lastOut`
// is the last digest byte written or -1.
int32_t SkipNumberLiteral(const InView& v, int32_t p, int lastOut);

// Leading run of word characters, "$" counting after the first byte, up
// to end (exclusive).
int32_t SkipWord(const InView& v, int32_t p, int32_t end);
int32_t SkipHexRun(const InView& v, int32_t p);
int32_t SkipDigitRun(const InView& v, int32_t p);
// First byte a hex letter and the run of hex letters reaches a digit.
bool HexLookahead(const InView& v, int32_t p);
// Run of hex digits and "?" ending at out[n-1], not before out[floor].
int32_t SkipHexLiteralSuffix(const char* out, int32_t n, int32_t floor);
// Index of the first c at or after p in the physical part, or -1.
int32_t FindByte(const InView& v, int32_t p, char c);
// Index of the first "*/" at or after p, or -1.
int32_t FindCommentEnd(const InView& v, int32_t p);
// First index at or after p, up to end, that holds no whitespace. The
// bytes past the physical part are blanks: a run that reaches it runs to
// end.
inline int32_t SkipSpaces(const InView& v, int32_t p, int32_t end) {
  const int32_t lim = end < v.phys ? end : v.phys;
  const auto* in = reinterpret_cast<const uint8_t*>(v.in);
  while (p < lim && (in[p] <= 0x20 || in[p] == 0xA0)) ++p;
  return p >= lim && p < end ? end : p;
}

}  // namespace zq::core::digest
