// The main loop: the rule for each token, picked by its first byte. Words
// and blanks, most of any text, are handled here in one unit with the
// loop so that their path inlines into it.
#include <algorithm>
#include <cstring>

#include "core/digest/byte_tables.h"
#include "core/digest/chars.h"
#include "core/digest/engine.h"
#include "core/digest/scan.h"

namespace zq::core::digest {

// Copies the word at the read position, lower case, its digit runs (and
// hex runs after "_") each becoming "?". Past the physical part the view
// reads blanks, which end a word. Positions are kept in locals (the output
// bytes may alias the frame as far as the compiler knows), and a run of
// letters advances one index for both sides.
[[gnu::always_inline]] inline void Engine::copyWord(Frame& f) {
  const auto* in = reinterpret_cast<const uint8_t*>(f.v.in);
  char* out = f.out;
  int32_t r = f.r, w = f.w;
  const int32_t end = std::min(f.v.len, f.v.phys);
  const bool hexRuns = (f.flags & SqlDigestFlags::kSpareHex) == 0;
  // A hex letter right after "_" may start a hex run; the "_" before the
  // word's first byte was written by another rule.
  bool hexAhead = hexRuns && r > 0 && in[r - 1] == '_' && HexLookahead(f.v, r);
  while (true) {
    if (!hexAhead) {
      const uint8_t* src = in + r;
      char* dst = out + w;
      const int32_t n = end - r;
      int32_t k = 0;
      uint8_t l = kWordStop;
      while (k < n && (l = kWordByte[src[k]]) >= 'a') {
        dst[k] = static_cast<char>(l);
        ++k;
      }
      r += k;
      w += k;
      if (k == n || l == kWordStop) break;
      if (l != kWordDigit) {
        // "_" or "$".
        out[w++] = static_cast<char>(l);
        ++r;
        hexAhead = l == '_' && hexRuns && HexLookahead(f.v, r);
        continue;
      }
    }
    f.r = r;
    f.w = w;
    digitRun(f, &f.r, 0);
    r = f.r;
    w = f.w;
    hexAhead = false;
  }
  f.r = r;
  f.w = w;
}

[[gnu::always_inline]] inline Engine::Act Engine::wordRule(Frame& f) {
  if (pfxFirst_.Has(ToLower(f.v.at(f.r))) && pfxSecond_.Has(ToLower(f.v.at(f.r + 1)))) {
    Act a;
    if (prefixWord(f, &a)) return a;
  }
  const int32_t ws = f.w;
  if (!keepsLiterals_ || !keptWord(f)) copyWord(f);
  // Keyword tests look at the end of the digest, not at the word alone.
  // Gate on the last byte first: the bytes were just stored one by one,
  // and a wider load of them would stall on store forwarding.
  if (f.w > 0 && (f.out[f.w - 1] == 'l' || f.out[f.w - 1] == 'e')) literalWord(f);
  char* out = f.out;
  int32_t& w = f.w;
  if (w > f.scanEnd) {
    // The word ran past the scan end: take it back with the blank before.
    textRewritten(f);
    while (w > 1) {
      --w;
      const auto c = static_cast<uint8_t>(out[w]);
      if (!(IsLower(c) || c == '_' || c == '?')) break;
    }
  }
  f.wordEnd = f.r;
  if (w - ws == 6 && ws > 0 && out[ws - 1] == '(' && std::memcmp(out + ws, "select", 6) == 0) {
    f.w = ws;
    f.r -= 6;
    std::memcpy(f.v.in + f.r, "select", 6);
    return call(f, Resume::kSubquery, f.r, f.r, f.flags, true);
  }
  return f.tracking ? trackClause(f, ws) : Act::kNext;
}

Engine::Act Engine::loop(Frame& f) {
  while (f.r < f.scanEnd) {
    const uint8_t c = f.v.at(f.r);
    const Lead lead = kLeadOf[c];
    Act a;
    if (lead == Lead::kWord) {
      a = wordRule(f);
    } else if (lead == Lead::kSpace) {
      if (f.w > 0 && f.out[f.w - 1] != ' ') f.out[f.w++] = ' ';
      f.r = SkipSpaces(f.v, f.r, f.v.len);
      continue;
    } else {
      a = token(f, c, lead);
    }
    if (a != Act::kNext) return a;
  }
  return finish(f);
}

// Every token but a word that starts with a letter and a blank run.
Engine::Act Engine::token(Frame& f, uint8_t c, Lead lead) {
  const bool ansi = (f.flags & SqlDigestFlags::kAnsiQuotes) != 0;
  // The byte after c, as far as the scan goes (0 past its end).
  const auto next = [&f] { return f.r + 1 < f.scanEnd ? f.v.at(f.r + 1) : uint8_t{0}; };
  Act a = Act::kNext;
  bool word = false;
  switch (lead) {
    case Lead::kWord:
      word = true;
      break;
    case Lead::kQuotePrefix:
      if (next() != '\'') {
        word = true;
      } else if ((c | 0x20) == 'n') {
        stringLiteral(f, f.r + 1, '\'', ansi ? kNoQuote : '"');
      } else {
        stringLiteral(f, f.r + 1, '\'', kNoQuote);
      }
      break;
    case Lead::kSpace:
      if (f.w > 0 && f.out[f.w - 1] != ' ') f.out[f.w++] = ' ';
      f.r = SkipSpaces(f.v, f.r, f.v.len);
      break;
    case Lead::kSlash:
      a = next() == '*' ? comment(f) : defaultRule(f);
      break;
    case Lead::kStar:
      if (next() == '/') {
        f.out[f.w++] = '*';
        f.out[f.w++] = '/';
        f.r += 2;
        f.inVersioned = false;
      } else {
        a = defaultRule(f);
      }
      break;
    case Lead::kDash:
      if (next() == '-') {
        bool handled = false;
        dashComment(f, &handled);
        if (handled) break;
      }
      if (!numberLiteral(f)) a = defaultRule(f);
      break;
    case Lead::kHash:
      hashComment(f);
      break;
    case Lead::kQuote:
      stringLiteral(f, f.r, '\'', ansi ? kNoQuote : '"');
      break;
    case Lead::kDoubleQuote:
      if (ansi) {
        quotedName(f, true);
      } else {
        stringLiteral(f, f.r, '"', '\'');
      }
      break;
    case Lead::kUnderscore:
      if (!introducer(f)) a = defaultRule(f);
      break;
    case Lead::kBacktick:
      quotedName(f, true);
      break;
    case Lead::kDigit:
      word = !numberLiteral(f);
      break;
    case Lead::kDot:
      if (!numberLiteral(f)) {
        if (f.inVersioned) {
          a = defaultRule(f);
        } else {
          qualifierDot(f);
        }
      }
      break;
    case Lead::kPlus:
      if (!numberLiteral(f)) a = defaultRule(f);
      break;
    case Lead::kSemicolon:
      a = statementEnd(f);
      break;
    case Lead::kOther:
      a = defaultRule(f);
      break;
  }
  return word ? wordRule(f) : a;
}

bool Engine::numberLiteral(Frame& f) {
  const int32_t n = SkipNumberLiteral(f.v, f.r, f.w > 0 ? static_cast<uint8_t>(f.out[f.w - 1]) : -1);
  if (n == 0) return false;
  numberRule(f, n);
  return true;
}

}  // namespace zq::core::digest
