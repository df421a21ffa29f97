/*
 * Byte scanners the digest rules call to measure literals, words, digit runs and comments in an
 * input view, or to find a byte in it. Each reads the view from a start index and returns a length
 * or an index, and none writes to the view. FindByte and FindCommentEnd search only the physical
 * part, below phys. The other scanners read through at() up to len, where bytes past the physical
 * part are blanks.
 */
#include "core/digest/scan.h"

#include <cstring>

#include "core/digest/chars.h"

namespace zq::core::digest {

// The length runs from the opening quote through the last closing quote and leaves out any blanks
// after it. Example: for 'ab' 'c' x at p=0, the first close is at j=3. The blank is skipped to
// k=5, where a second q opens. The next close is at 7, and 'x' then ends the literal, so the
// length is 8. A doubled quote ('') takes the same continue path, with no blank between.
int32_t SkipStringLiteral(const InView& v, int32_t p, int q, int a) {
  const int32_t n = v.len - p;
  int32_t i = 1;
  while (true) {
    // Quotes are never blanks, so only the physical part can hold one.
    int32_t j = FindByte(v, p + i, static_cast<char>(q));
    if (j < 0) return n;
    j -= p;
    if (v.at(p + j - 1) == '\\') {
      // k walks back to the first backslash of the run and stops at the opening quote. A run of
      // odd length escapes the quote, and the search resumes after it.
      int32_t k = j - 1;
      while (k > 0 && v.at(p + k - 1) == '\\') --k;
      if (((j - k) & 1) == 1) {
        i = j + 1;
        continue;
      }
    }
    if (j == n - 1) return j + 1;
    int32_t k = j + 1;
    while (k < n && IsSpace(v.at(p + k))) ++k;
    if (k == n) return j + 1;
    const uint8_t c = v.at(p + k);
    if (c == q) {
      i = k + 1;
      continue;
    }
    if (a != kNoQuote && c == a) {
      int t = q;
      q = a;
      a = t;
      i = k + 1;
      continue;
    }
    return j + 1;
  }
}

// A sign comes first, then either 0x or 0b with hex digits, or digits with at most one dot and an
// optional exponent. A word byte right after the number refuses it, so the result is 0. Example:
// "-1.5e+3," gives 7.
int32_t SkipNumberLiteral(const InView& v, int32_t p, int lastOut) {
  const int32_t n = v.len - p;
  int32_t i = 0;
  if (n > 0 && IsSign(v.at(p))) ++i;
  if (n - i >= 2 && v.at(p + i) == '0' && (v.at(p + i + 1) == 'x' || v.at(p + i + 1) == 'b')) {
    i += 2;
    while (i < n && IsHexDigit(v.at(p + i))) ++i;
    if (i == n) return i;
    return IsWordChar(v.at(p + i)) ? 0 : i;
  }
  bool digits = false;
  while (i < n && IsDigit(v.at(p + i))) {
    ++i;
    digits = true;
  }
  if (i < n && v.at(p + i) == '.') {
    // A dot with no digit before it, written after a word byte or a "?", is not read as the start
    // of a number.
    if (i == 0 && lastOut >= 0 && (lastOut == '?' || IsWordChar(static_cast<uint8_t>(lastOut)))) return 0;
    ++i;
  }
  while (i < n && IsDigit(v.at(p + i))) {
    ++i;
    digits = true;
  }
  if (!digits) return 0;
  if (i == n) return i;
  const uint8_t c = v.at(p + i);
  if (c == 'e' || c == 'E') {
    ++i;
    if (i < n && IsSign(v.at(p + i))) ++i;
    while (i < n && IsDigit(v.at(p + i))) ++i;
    if (i == n) return i;
    return IsWordChar(v.at(p + i)) ? 0 : i;
  }
  return IsWordChar(c) ? 0 : i;
}

int32_t SkipWord(const InView& v, int32_t p, int32_t end) {
  int32_t i = p;
  if (i < end && IsWordChar(v.at(i))) ++i;
  else return 0;
  while (i < end) {
    uint8_t c = v.at(i);
    if (!IsWordChar(c) && c != '$') break;
    ++i;
  }
  return i - p;
}

int32_t SkipHexRun(const InView& v, int32_t p) {
  int32_t i = p;
  while (i < v.len && IsHexDigit(v.at(i))) ++i;
  return i - p;
}

int32_t SkipDigitRun(const InView& v, int32_t p) {
  int32_t i = p;
  while (i < v.len && IsDigit(v.at(i))) ++i;
  return i - p;
}

// Example: "ab12" gives true; "abc" and "g1" give false.
bool HexLookahead(const InView& v, int32_t p) {
  if (p >= v.len || !IsHexLetter(v.at(p))) return false;
  int32_t i = p;
  while (i < v.len && IsHexLetter(v.at(i))) ++i;
  return i < v.len && IsDigit(v.at(i));
}

// Example: if out ends in "_ab?" and floor is 0, the run is "ab?" and 3 is returned. floor bounds
// how far back the scan reads.
int32_t SkipHexLiteralSuffix(const char* out, int32_t n, int32_t floor) {
  int32_t i = n;
  while (i > floor) {
    uint8_t c = static_cast<uint8_t>(out[i - 1]);
    if (!IsHexDigit(c) && c != '?') break;
    --i;
  }
  return n - i;
}

int32_t FindByte(const InView& v, int32_t p, char c) {
  if (p >= v.phys) return -1;
  const void* hit = std::memchr(v.in + p, c, static_cast<size_t>(v.phys - p));
  return hit ? static_cast<int32_t>(static_cast<const char*>(hit) - v.in) : -1;
}

// A '*' at phys-1 cannot be followed by '/' within the physical part, so the search ends there
// with -1.
int32_t FindCommentEnd(const InView& v, int32_t p) {
  while (p < v.phys - 1) {
    int32_t j = FindByte(v, p, '*');
    if (j < 0 || j >= v.phys - 1) return -1;
    if (v.in[j + 1] == '/') return j;
    p = j + 1;
  }
  return -1;
}

int32_t SkipSpaces(const InView& v, int32_t p, int32_t end) {
  while (p < end && IsSpace(v.at(p))) ++p;
  return p;
}

}  // namespace zq::core::digest
