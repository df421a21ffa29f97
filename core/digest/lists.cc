// Rules for the bytes left over by the other rules: parentheses, value
// lists (IN, VALUES, FIELD), comparison operators and the collapse of
// repeated groups.
#include <algorithm>
#include <cstring>

#include "core/digest/chars.h"
#include "core/digest/engine.h"
#include "core/digest/scan.h"

namespace zq::core::digest {
namespace {

bool endsWith(const char* out, int32_t w, std::string_view s) {
  const auto n = static_cast<int32_t>(s.size());
  return w >= n && std::memcmp(out + w - n, s.data(), s.size()) == 0;
}

// The digest ends with s, has at least min bytes, and (when guarded) the
// byte before s is no word character.
bool endsGuarded(const char* out, int32_t w, std::string_view s, int32_t min, bool guard) {
  if (w < min || !endsWith(out, w, s)) return false;
  return !guard || !IsWordChar(static_cast<uint8_t>(out[w - static_cast<int32_t>(s.size()) - 1]));
}

bool equalFold(const InView& v, int32_t p, int32_t n, std::string_view s) {
  if (n != static_cast<int32_t>(s.size())) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (ToLower(v.at(p + i)) != static_cast<uint8_t>(s[static_cast<size_t>(i)])) return false;
  }
  return true;
}

}  // namespace

Engine::Act Engine::defaultRule(Frame& f) {
  const uint8_t c = f.v.at(f.r);
  f.out[f.w++] = static_cast<char>(c);
  ++f.r;
  if (c == '(') return openParen(f);
  if (c == ')') return closeParen(f);
  if (c == '<' || c == '=' || c == '>' || ((c == '!' || c == ':') && f.r < f.v.len && f.v.at(f.r) == '=')) {
    if (f.w >= 2 && f.out[f.w - 2] == ' ') {
      f.out[f.w - 2] = static_cast<char>(c);
      --f.w;
    }
    f.r = SkipSpaces(f.v, f.r, f.v.len);
  }
  return Act::kNext;
}

Engine::Act Engine::openParen(Frame& f) {
  if (f.insertStart > 0 && insertCutApplies(f)) {
    if (f.scanEnd - f.w >= 4) {
      std::memcpy(f.out + f.w, "...)", 4);
      f.w += 4;
    }
    return returnInsertCut(f);
  }
  const char* o = f.out;
  const int32_t w = f.w;
  if (endsGuarded(o, w, "in(", 5, true) || endsGuarded(o, w, "in (", 6, true)) {
    pushMark(starts_, f.startsBase, w);
    return inList(f);
  }
  if (endsGuarded(o, w, "value(", 7, true) || endsGuarded(o, w, "values(", 8, true) ||
      endsGuarded(o, w, "value (", 8, true) || endsGuarded(o, w, "values (", 9, true) ||
      endsGuarded(o, w, "field(", 7, false) || endsGuarded(o, w, "field (", 8, false)) {
    pushMark(starts_, f.startsBase, w);
    valuesList(f);
    return Act::kNext;
  }
  pushMark(starts_, f.startsBase, w);
  f.r = SkipSpaces(f.v, f.r, f.v.len);
  ++f.depth;
  return Act::kNext;
}

Engine::Act Engine::closeParen(Frame& f) {
  if (f.w >= 2 && f.out[f.w - 2] == ' ') {
    f.out[f.w - 2] = ')';
    --f.w;
  }
  if (!f.nested || f.depth > 0) {
    --f.depth;
    groupClose(f);
    return Act::kNext;
  }
  // The ")" that closes this sub-query: the caller writes it.
  --f.w;
  f.closedByParen = true;
  return finish(f);
}

Engine::Act Engine::inList(Frame& f) {
  const bool ansi = (f.flags & SqlDigestFlags::kAnsiQuotes) != 0;
  bool namesOnly = true;
  while (true) {
    f.r = SkipSpaces(f.v, f.r, f.scanEnd);
    if (f.r >= f.scanEnd) break;
    const uint8_t c = f.v.at(f.r);
    if (c == '/' && f.r + 1 < f.scanEnd && f.v.at(f.r + 1) == '*') {
      bool wsAfter;
      skipComment(f, f.r, &wsAfter);
      continue;
    }
    if (IsLetter(c)) {
      int32_t k = 0;
      while (f.r + k < f.scanEnd && IsWordChar(f.v.at(f.r + k))) ++k;
      if (f.r + k < f.scanEnd && namesOnly && equalFold(f.v, f.r, k, "select")) {
        return call(f, Resume::kInSubselect, f.r, f.r, f.flags, true);
      }
      if (equalFold(f.v, f.r, k, "null")) {
        namesOnly = false;
        f.r += k;
        continue;
      }
      std::memmove(f.out + f.w, f.v.in + f.r, static_cast<size_t>(k));
      const int32_t m = DigestValue(f.out + f.w, k, true);
      f.w += m;
      if (m > 0 && f.out[f.w - 1] == '_') f.out[f.w - 1] = '?';
      f.r = SkipSpaces(f.v, f.r + k, f.scanEnd);
      if (f.r >= f.scanEnd) break;
      if (f.v.at(f.r) == ',') {
        f.out[f.w++] = ',';
        ++f.r;
      }
      continue;
    }
    if (IsDigit(c) || c == '.' || IsSign(c)) {
      const int32_t n = SkipNumberLiteral(f.v, f.r, f.w > 0 ? static_cast<uint8_t>(f.out[f.w - 1]) : -1);
      if (n > 0) {
        f.r += n;
        namesOnly = false;
        continue;
      }
    }
    if (c == '\'' || (c == '"' && !ansi)) {
      const int a = c == '\'' ? (ansi ? kNoQuote : '"') : '\'';
      f.r += SkipStringLiteral(f.v, f.r, c, a);
      namesOnly = false;
      continue;
    }
    if (c == '`' || (c == '"' && ansi)) {
      quotedName(f, false);
      namesOnly = false;
      continue;
    }
    if (c == '?' || c == ',') {
      ++f.r;
      namesOnly = false;
      continue;
    }
    if (IsValueOperator(c)) {
      f.out[f.w++] = static_cast<char>(c);
      ++f.r;
      namesOnly = false;
      continue;
    }
    break;
  }
  if (!namesOnly && f.w < f.scanEnd && f.out[f.w - 1] == '(') f.out[f.w++] = '?';
  if (f.r < f.scanEnd && f.v.at(f.r) == ')') {
    f.out[f.w++] = ')';
    ++f.r;
    groupClose(f);
  } else {
    openListLeft(f);
  }
  return Act::kNext;
}

void Engine::valuesList(Frame& f) {
  const bool ansi = (f.flags & SqlDigestFlags::kAnsiQuotes) != 0;
  int32_t d = 1;
  bool empty = true, commaAfter = false;
  while (f.r < f.scanEnd) {
    const uint8_t c = f.v.at(f.r);
    if (c == '"' && !ansi) {
      f.r += SkipStringLiteral(f.v, f.r, '"', '\'');
      empty = false;
      continue;
    }
    if (c == '\'') {
      f.r += SkipStringLiteral(f.v, f.r, '\'', ansi ? kNoQuote : '"');
      empty = false;
      continue;
    }
    if (c == '(') {
      ++d;
      commaAfter = false;
    } else if (c == ')') {
      if (d == 0) break;
      --d;
    } else if (c == ',') {
      commaAfter = d == 0;
    } else if (c == '/') {
      if (f.r + 2 < f.scanEnd && f.v.at(f.r + 1) == '*') {
        bool wsAfter;
        skipComment(f, f.r, &wsAfter);
        continue;
      }
    } else if (d > 0) {
      if (!IsSpace(c)) empty = false;
    } else if (IsValueChar(c) || (c == '!' && f.r + 1 < f.v.len && f.v.at(f.r + 1) == '=')) {
      break;
    }
    ++f.r;
  }
  bool closed = false;
  if (f.w < f.scanEnd) {
    if (!empty) f.out[f.w++] = '?';
    if (f.w < f.scanEnd) {
      f.out[f.w++] = ')';
      closed = true;
      valuesGroupClosed(f);
      if (commaAfter && f.r < f.scanEnd) f.out[f.w++] = ',';
    }
  }
  if (f.r >= f.scanEnd) return;
  if (IsSpace(f.v.at(f.r - 1))) f.out[f.w++] = ' ';
  if (closed) valuesGroupEnd(f);
}

void Engine::pushMark(absl::InlinedVector<GroupMark, 32>& list, uint32_t base, int32_t pos) {
  GroupMark m{pos, pos, pos};
  if (list.size() > base) {
    m.least = std::min(pos, list.back().least);
    m.most = std::max(pos, list.back().most);
  }
  list.push_back(m);
}

void Engine::groupClose(Frame& f) {
  int32_t i = static_cast<int32_t>(ends_.size()) - 1;
  int32_t j = static_cast<int32_t>(starts_.size()) - 1;
  const auto eb = static_cast<int32_t>(f.endsBase), sb = static_cast<int32_t>(f.startsBase);
  for (; i >= eb && j >= sb; --i, --j) {
    ++work_.groupPairs;
    const GroupMark& em = ends_[static_cast<size_t>(i)];
    const GroupMark& bm = starts_[static_cast<size_t>(j)];
    const int32_t wpos = f.w;
    // This pair and every older one fail when all those ends lie at or
    // after all those starts (nested groups closing), all lie too close to
    // the write position, or all too far back for a repeat to fit.
    if (em.least >= bm.most || em.least + 1 >= wpos || 2 * int64_t{em.most} < wpos) break;
    const int32_t e = em.pos, b = bm.pos;
    if (e > 0 && e < b && e + 1 < wpos && wpos <= 2 * e &&
        std::memcmp(f.out + e, f.out + e - (wpos - e), static_cast<size_t>(wpos - e)) == 0) {
      f.w = e;
      ends_.resize(static_cast<size_t>(i));
      starts_.resize(static_cast<size_t>(j));
    }
  }
  pushMark(ends_, f.endsBase, f.w);
}

// The group ends at its ")": a "," and blank written after it belong to
// what follows, as after any other group, so runs keep two copies.
void Engine::valuesGroupClosed(Frame& f) {
  if (f.r < f.scanEnd) groupClose(f);
}

void Engine::valuesGroupEnd(Frame&) {}

// The list's own ")" will meet the closing-parenthesis rule: count the
// list as an open group so that ")" cannot end an enclosing sub-query.
void Engine::openListLeft(Frame& f) { ++f.depth; }

}  // namespace zq::core::digest
