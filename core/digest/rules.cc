// Rules of the state machine for comments, literals, the word rule's rarer
// steps (collapse prefixes, kept literals, NULL/TRUE/FALSE, digit runs),
// quoted names and qualifier dots.
#include <algorithm>
#include <cstring>

#include "core/digest/chars.h"
#include "core/digest/engine.h"
#include "core/digest/scan.h"

namespace zq::core::digest {
namespace {

bool equalFold(const InView& v, int32_t p, std::string_view s) {
  if (!s.empty() && ToLower(v.at(p)) != ToLower(static_cast<uint8_t>(s[0]))) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (ToLower(v.at(p + static_cast<int32_t>(i))) != ToLower(static_cast<uint8_t>(s[i]))) return false;
  }
  return true;
}

template <size_t N>
bool endsWith(const char* out, int32_t w, const char (&s)[N]) {
  constexpr auto n = static_cast<int32_t>(N - 1);
  if (w < n) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (out[w - n + i] != s[i]) return false;
  }
  return true;
}

// Leftmost-first match of re anchored at the start of text; its length,
// or -1 without a match.
int32_t anchoredMatch(const RE2& re, std::string_view text) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m;
  if (!re.Match(in, 0, in.size(), RE2::ANCHOR_START, &m, 1)) return -1;
  return static_cast<int32_t>(m.size());
}

}  // namespace

Engine::Act Engine::comment(Frame& f) {
  if (f.r + 2 == f.scanEnd) {
    f.r = f.scanEnd;
    return Act::kNext;
  }
  const int32_t r = f.r;
  if (f.v.at(r + 2) == '!' && f.v.len - r >= 12 && IsSpace(f.v.at(r + 8))) {
    int version = 0;
    bool digits = true;
    for (int i = 3; i < 8; ++i) {
      const uint8_t c = f.v.at(r + i);
      if (!IsDigit(c)) {
        digits = false;
        break;
      }
      version = version * 10 + (c - '0');
    }
    if (digits && version >= 10000 && version <= 89999) {
      std::memcpy(f.out + f.w, "/*!", 3);
      f.w += 3;
      f.r += 3;
      f.inVersioned = true;
      return Act::kNext;
    }
  }
  bool wsAfter = false;
  skipComment(f, r, &wsAfter);
  if (wsAfter) {
    if (f.w > 0 && f.out[f.w - 1] != ' ') f.out[f.w++] = ' ';
  } else {
    commentBetween(f, r);
  }
  return Act::kNext;
}

void Engine::commentBetween(Frame& f, int32_t start) {
  // A word ending in "$" digests to that "$", no word character.
  if (f.wordEnd != start || f.w == 0 || f.out[f.w - 1] == ' ' || f.out[f.w - 1] == '$') return;
  if (f.r < f.scanEnd && IsWordChar(f.v.at(f.r))) {
    // "select/**/a" is "select a" to the server, never "selecta".
    f.out[f.w++] = ' ';
  } else {
    // Another comment may follow before the next word.
    f.wordEnd = f.r;
  }
}

void Engine::skipComment(Frame& f, int32_t at, bool* wsAfter) {
  const int32_t e = FindCommentEnd(f.v, at + 2);
  if (e < 0) {
    // Unterminated: runs to the end of the view and carries no tags.
    f.r = f.v.len;
    *wsAfter = false;
    return;
  }
  HarvestTags(f.v.in + at + 2, e - at - 2, syntax_, tagCheck_, tags_);
  f.r = e + 2;
  const int32_t r2 = SkipSpaces(f.v, f.r, f.v.len);
  *wsAfter = r2 > f.r;
  f.r = r2;
}

void Engine::dashComment(Frame& f, bool* handled) {
  *handled = true;
  if (f.r + 2 >= f.scanEnd) {
    f.r = f.scanEnd;
    return;
  }
  if (!IsSpace(f.v.at(f.r + 2))) {
    *handled = false;
    return;
  }
  const int32_t start = f.r;
  const int32_t lf = FindByte(f.v, f.r + 2, '\n');
  f.r = lf < 0 ? f.scanEnd : SkipSpaces(f.v, lf + 1, f.v.len);
  commentBetween(f, start);
}

void Engine::hashComment(Frame& f) {
  const int32_t start = f.r;
  const int32_t lf = FindByte(f.v, f.r + 1, '\n');
  f.r = lf < 0 ? f.scanEnd : SkipSpaces(f.v, lf + 1, f.v.len);
  commentBetween(f, start);
}

void Engine::stringLiteral(Frame& f, int32_t quoteAt, int q) {
  const bool ansi = (f.flags & SqlDigestFlags::kAnsiQuotes) != 0;
  int a = kNoQuote;
  if (q == '\'') a = ansi ? kNoQuote : '"';
  else if (q == '"') a = '\'';
  stringLiteral(f, quoteAt, q, a);
}

void Engine::stringLiteral(Frame& f, int32_t quoteAt, int q, int a) {
  const int32_t n = SkipStringLiteral(f.v, quoteAt, q, a);
  f.out[f.w++] = '?';
  f.r = quoteAt + n;
}

bool Engine::introducer(Frame& f) {
  if (f.r >= f.scanEnd - 2) return false;
  int32_t i = f.r + 1;
  while (i < f.v.len && IsAlnum(f.v.at(i))) ++i;
  if (i == f.r + 1) return false;
  i = SkipSpaces(f.v, i, f.v.len);
  if (i >= f.scanEnd) return false;
  const uint8_t q = f.v.at(i);
  const bool ansi = (f.flags & SqlDigestFlags::kAnsiQuotes) != 0;
  if (q == '\'' || (q == '"' && !ansi)) {
    stringLiteral(f, i, q);
    return true;
  }
  return false;
}

void Engine::numberRule(Frame& f, int32_t n) {
  const uint8_t c = f.v.at(f.r);
  // Read before the "?" may overwrite a literal of one byte.
  f.wordEnd = IsWordChar(f.v.at(f.r + n - 1)) ? f.r + n : -1;
  if (IsSign(c) && f.w > 0) {
    const auto last = static_cast<uint8_t>(f.out[f.w - 1]);
    if (last == '?' || last == '_' || IsLower(last) || (last == ' ' && f.w >= 2 && f.out[f.w - 2] == '?')) {
      f.out[f.w++] = static_cast<char>(c);
    }
  }
  if (f.w < f.scanEnd) f.out[f.w++] = '?';
  f.r += n;
}

bool Engine::hexQualifies(const Frame& f, int32_t p) const {
  return (f.flags & SqlDigestFlags::kSpareHex) == 0 && p > 0 && f.v.at(p - 1) == '_' && HexLookahead(f.v, p);
}

void Engine::digitRun(Frame& f, int32_t* p, int32_t floor) {
  int32_t run;
  if ((f.flags & SqlDigestFlags::kSpareHex) == 0) {
    run = SkipHexRun(f.v, *p);
    const int32_t t = SkipHexLiteralSuffix(f.out, f.w, floor);
    if (t > 1 || run > 1) {
      f.w -= t;
    } else if (t == 1 && f.out[f.w - 1] == '?') {
      f.w -= 1;
    }
  } else {
    run = SkipDigitRun(f.v, *p);
  }
  f.out[f.w++] = '?';
  *p += run;
}

// A word that starts with a collapse prefix: the prefix as written and
// "?" for the rest of the word.
bool Engine::prefixWord(Frame& f, Act* a) {
  const uint8_t first = ToLower(f.v.at(f.r));
  for (const auto& pfx : s_.pfxCollapse) {
    const auto pl = static_cast<int32_t>(pfx.size());
    if (pl > 0 && ToLower(static_cast<uint8_t>(pfx[0])) != first) continue;
    if (f.r + pl < f.scanEnd && equalFold(f.v, f.r, pfx)) {
      const int32_t ws = f.w;
      std::memcpy(f.out + f.w, pfx.data(), pfx.size());
      f.w += pl;
      f.r += pl;
      const int32_t k = SkipWord(f.v, f.r, f.v.len);
      if (k > 0) {
        f.out[f.w++] = '?';
        f.r += k;
      }
      *a = collapsedWord(f, ws);
      return true;
    }
  }
  return false;
}

// A word under the literal-keeping settings: kept whole (lower case), or
// as far as the protect pattern matches it; false when the pattern does
// not match, and the word is digested as usual.
bool Engine::keptWord(Frame& f) {
  if (s_.preserveAllLiterals) {
    const int32_t k = SkipWord(f.v, f.r, f.v.len);
    for (int32_t i = 0; i < k; ++i) f.out[f.w++] = static_cast<char>(ToLower(f.v.at(f.r + i)));
    f.r += k;
    return true;
  }
  // The pattern sees the word alone: matched against the rest of the
  // text, a ".*" would read to the end at every word, and would keep the
  // literals after the word in the digest.
  const int32_t k = SkipWord(f.v, f.r, f.v.len);
  work_.protectBytes += k;
  const int32_t m = anchoredMatch(*s_.preserveLiteralRegexp, std::string_view(f.v.in + f.r, static_cast<size_t>(k)));
  if (m <= 0) return false;
  for (int32_t i = 0; i < m; ++i) f.out[f.w++] = static_cast<char>(ToLower(f.v.at(f.r + i)));
  f.r += m;
  return true;
}

// After a word that ends in "l" or "e": a compared NULL, TRUE and FALSE are
// literals.
void Engine::literalWord(Frame& f) {
  char* out = f.out;
  int32_t& w = f.w;
  const char last = w > 0 ? out[w - 1] : 0;
  if (last == 'l' && w >= 6 && endsWith(out, w, "null") && !(w >= 9 && endsWith(out, w, "is null")) &&
      !(w >= 13 && endsWith(out, w, "is not null"))) {
    if (endsWith(out, w, "=null") || endsWith(out, w, "= null")) {
      w -= 4;
      out[w++] = '?';
    }
  } else if (last == 'e' && w >= 6 && endsWith(out, w, "true")) {
    w -= 4;
    out[w++] = '?';
  } else if (last == 'e' && w >= 7 && endsWith(out, w, "false")) {
    w -= 5;
    out[w++] = '?';
  }
}

void Engine::quotedName(Frame& f, bool recordTables) {
  const int q = f.v.at(f.r);
  const int32_t e = SkipStringLiteral(f.v, f.r, q, kNoQuote);
  const int32_t sw = f.w;
  const int32_t end = f.r + e;
  f.out[f.w++] = static_cast<char>(q);
  int32_t i = f.r + 1;
  auto copyLower = [&](int32_t from, int32_t to) {
    for (int32_t k = from; k < to; ++k) f.out[f.w++] = static_cast<char>(ToLower(f.v.at(k)));
  };
  if (s_.preserveAllLiterals) {
    copyLower(i, end);
    f.r = end;
    return;
  }
  int32_t pre = 1;
  if (s_.preserveLiteralRegexp && e > 2) {
    scratch_.clear();
    for (int32_t k = f.r + 1; k < end - 1; ++k) scratch_.push_back(static_cast<char>(f.v.at(k)));
    const int32_t m = anchoredMatch(*s_.preserveLiteralRegexp, scratch_);
    if (m > 0) {
      if (m == static_cast<int32_t>(scratch_.size())) {
        copyLower(i, end);
        f.r = end;
        return;
      }
      copyLower(i, i + m);
      i += m;
      pre += m;
    }
  }
  bool afterDot = true;
  while (i < end) {
    if (afterDot) {
      bool collapsed = false;
      for (const auto& pfx : s_.pfxCollapse) {
        const auto pl = static_cast<int32_t>(pfx.size());
        if (i + pl < end && equalFold(f.v, i, pfx)) {
          std::memcpy(f.out + f.w, pfx.data(), pfx.size());
          f.w += pl;
          i += pl;
          int32_t k = 0;
          while (i + k < end) {
            const uint8_t c = f.v.at(i + k);
            if (!(IsWordChar(c) || (k > 0 && c == '$'))) break;
            ++k;
          }
          if (k > 0) f.out[f.w++] = '?';
          i += k;
          collapsed = true;
          break;
        }
      }
      if (collapsed) {
        afterDot = false;
        continue;
      }
    }
    const uint8_t c = f.v.at(i);
    if (IsUpper(c)) {
      f.out[f.w++] = static_cast<char>(c + 32);
      ++i;
    } else if (IsDigit(c) || (IsHexLetter(c) && hexQualifies(f, i))) {
      digitRun(f, &i, sw);
      if (i > end) i = end;
    } else {
      f.out[f.w++] = static_cast<char>(c);
      ++i;
    }
    afterDot = c == '.';
  }
  if (f.w - sw > f.scanEnd - sw) f.w = sw + pre;
  if (recordTables && f.collecting && (f.stripTables || f.tablesPending) && !f.inVersioned && f.tlEnd == -1 &&
      f.w - sw > pre) {
    addTable(f, std::string_view(f.out + sw, static_cast<size_t>(f.w - sw)));
    f.collecting = false;
  }
  f.r = end;
}

// A prefix-collapsed name still takes its place in clause tracking (it is
// a table name after FROM, and the keyword after it must not be taken
// for one).
Engine::Act Engine::collapsedWord(Frame& f, int32_t ws) {
  f.wordEnd = f.r;
  return f.tracking ? trackClause(f, ws) : Act::kNext;
}

void Engine::qualifierDot(Frame& f) {
  if (f.w > 0 && f.out[f.w - 1] == ' ') {
    f.out[f.w - 1] = '.';
  } else {
    f.out[f.w++] = '.';
  }
  f.r = SkipSpaces(f.v, f.r + 1, f.v.len);
}

}  // namespace zq::core::digest
