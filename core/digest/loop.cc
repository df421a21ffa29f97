// The main loop: the rule for each token, picked by its first byte. Words,
// blanks and the bytes left over by the other rules (operators, commas,
// parentheses), most of any text, are handled here in one unit with the
// loop so that their path inlines into it.
#include <algorithm>
#include <cstring>

#include "core/digest/byte_tables.h"
#include "core/digest/chars.h"
#include "core/digest/engine.h"
#include "core/digest/scan.h"

namespace zq::core::digest {
namespace {

// Whether the digest out[0, w), just after a word, may end with NULL, TRUE
// or FALSE (the tests look at the end of the digest, not at the word
// alone): "ll", "ue" or "se". The bytes were just stored one by one, and
// a wider load of them would stall on store forwarding. A word leaves at
// least one byte.
bool mayEndLiteral(const char* out, int32_t w) {
  const char last = out[w - 1];
  // "l" and "e" differ in bits 0x09 only: one test lets both (and "d",
  // "m") through.
  if ((last | 0x09) != 0x6D) return false;
  if (last != 'l' && last != 'e') return false;
  if (w < 2) return false;
  const char before = out[w - 2];
  return last == 'l' ? before == 'l' : (before == 'u' || before == 's');
}

// Whether c, the digest byte before a digit or hex run, may belong to the
// hex literal that the run continues (digitRun then takes it back).
bool endsHexRun(char c) { return IsHexDigit(static_cast<uint8_t>(c)) || c == '?'; }

}  // namespace

// Copies the word at in + r to out + w, lower case, its digit runs (and
// hex runs after "_") each becoming "?", and moves both positions past it.
// A word ends at `end`, the end of the physical part of the view (it
// reads blanks past it). hexRuns: hex runs are digested (no kSpareHex);
// afterBlank: the byte before the word is a blank, so no "_". The
// positions are the caller's locals (the output bytes may alias the frame
// as far as the compiler knows), and a run of letters advances one index
// for both sides.
[[gnu::always_inline]] inline void Engine::copyWord(Frame& f, const uint8_t* in, int32_t end, bool hexRuns,
                                                    bool afterBlank, int32_t& r, int32_t& w) {
  char* out = f.out;
  // A hex letter right after "_" may start a hex run; the "_" before the
  // word's first byte was written by another rule.
  bool hexAhead = !afterBlank && r > 0 && in[r - 1] == '_' && hexRuns && HexLookahead(f.v, r);
  while (true) {
    if (!hexAhead) {
      const uint8_t* src = in + r;
      char* dst = out + w;
      const int32_t n = end - r;
      // The run of letters, two bytes a step; l is the byte that ends it.
      int32_t k = 0;
      uint8_t l = kWordStop;
      while (true) {
        if (k + 1 >= n) {
          if (k < n && (l = kWordByte[src[k]]) >= 'a') dst[k++] = static_cast<char>(l);
          break;
        }
        const uint8_t a = kWordByte[src[k]];
        if (a < 'a') {
          l = a;
          break;
        }
        const uint8_t b = kWordByte[src[k + 1]];
        dst[k] = static_cast<char>(a);
        if (b < 'a') {
          l = b;
          ++k;
          break;
        }
        dst[k + 1] = static_cast<char>(b);
        k += 2;
      }
      r += k;
      w += k;
      if (k == n || l == kWordStop) return;
      if (l != kWordDigit) {
        // "_" or "$".
        out[w++] = static_cast<char>(l);
        ++r;
        hexAhead = l == '_' && hexRuns && HexLookahead(f.v, r);
        continue;
      }
    }
    if (w == 0 || !endsHexRun(out[w - 1])) {
      // The digit run (or hex run) follows letters that cannot be part of
      // one, as in "sbtest7": it becomes "?" and nothing before it is taken
      // back, which is all digitRun would do. Bytes past `end` read as
      // blanks, which end a run.
      int32_t e = r + 1;
      while (e < end && (hexRuns ? IsHexDigit(in[e]) : IsDigit(in[e]))) ++e;
      out[w++] = '?';
      r = e;
    } else {
      f.r = r;
      f.w = w;
      digitRun(f, &f.r, 0);
      r = f.r;
      w = f.w;
    }
    hexAhead = false;
  }
}

// first: the word's first byte in lower case.
Engine::Act Engine::wordRule(Frame& f, uint8_t first) {
  if (pfxFirst_.MayHold(first) && pfxSecond_.MayHold(f.v.at(f.r + 1))) {
    Act a;
    if (prefixWord(f, &a)) return a;
  }
  const int32_t ws = f.w;
  if (!keepsLiterals_ || !keptWord(f)) {
    int32_t r = f.r, w = f.w;
    copyWord(f, reinterpret_cast<const uint8_t*>(f.v.in), std::min(f.v.len, f.v.phys),
             (f.flags & SqlDigestFlags::kSpareHex) == 0, false, r, w);
    f.r = r;
    f.w = w;
  }
  if (mayEndLiteral(f.out, f.w)) literalWord(f);
  return wordTail(f, ws);
}

// What follows a word written from ws on: a word that ran past the scan
// end is taken back, "(select" starts a sub-query, and the word may move
// the clause tracking on.
Engine::Act Engine::wordTail(Frame& f, int32_t ws) {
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

// The word at the read position and each further one after a single
// blank, as the loop would take them one by one: words with single blanks
// between them are most of a statement. A further word that needs nothing
// but its copy and the keyword tests (no prefix may fit it, no literal is
// kept, no clause tracked) is taken with the positions in locals; any
// other goes through the word rule.
[[gnu::always_inline]] inline Engine::Act Engine::words(Frame& f, uint8_t first) {
  const auto* in = reinterpret_cast<const uint8_t*>(f.v.in);
  char* const out = f.out;
  // The physical part never reaches past the view (pushFrame sees to
  // it): words end there.
  const int32_t phys = f.v.phys;
  int32_t r = f.r, w = f.w;
  // The scan end moves only through the word rule and the word's tail: a
  // local copy, taken again after each of them, saves reading it back from
  // the frame for every word (the output bytes may alias the frame as far
  // as the compiler knows). `limit` is the nearer of it and the physical
  // end.
  int32_t scanEnd = f.scanEnd;
  int32_t limit = std::min(scanEnd, phys);
  const auto scanEndMayHaveMoved = [&] {
    scanEnd = f.scanEnd;
    limit = std::min(scanEnd, phys);
  };
  // Whether a next word follows after one blank, before the scan end.
  const auto nextWord = [&] { return r + 1 < limit && in[r] == ' ' && kLeadOf[in[r + 1]] == Lead::kWord; };
  if (keepsLiterals_ || f.tracking) {
    // Every word needs the word rule.
    while (true) {
      f.r = r;
      f.w = w;
      const Act a = wordRule(f, first);
      if (a != Act::kNext) return a;
      r = f.r;
      w = f.w;
      scanEndMayHaveMoved();
      if (!nextWord()) return Act::kNext;
      if (w > 0 && out[w - 1] != ' ') out[w++] = ' ';
      ++r;
      first = in[r] | 0x20;
    }
  }
  const bool hexRuns = (f.flags & SqlDigestFlags::kSpareHex) == 0;
  // A word whose first two bytes may start a prefix goes through the word
  // rule (every word here starts with a letter).
  const auto mayTakePrefix = [&](uint8_t lower) {
    return pfxFirst_.HoldsLetter(lower) && pfxSecond_.MayHold(r + 1 < phys ? in[r + 1] : uint8_t{' '});
  };
  // The word ends with a byte it wrote itself (no blank).
  bool ownEnd = false;
  if (mayTakePrefix(first)) {
    const Act a = wordRule(f, first);
    if (a != Act::kNext) return a;
    r = f.r;
    w = f.w;
    scanEndMayHaveMoved();
  } else {
    const int32_t ws = w;
    copyWord(f, in, phys, hexRuns, false, r, w);
    if (mayEndLiteral(out, w)) {
      f.w = w;
      literalWord(f);
      w = f.w;
    }
    f.wordEnd = r;
    ownEnd = true;
    if (w > scanEnd || (w - ws == 6 && ws > 0 && out[ws - 1] == '(')) {
      f.r = r;
      f.w = w;
      const Act a = wordTail(f, ws);
      if (a != Act::kNext) return a;
      r = f.r;
      w = f.w;
      scanEndMayHaveMoved();
      ownEnd = false;
    }
  }
  while (nextWord()) {
    if (ownEnd || (w > 0 && out[w - 1] != ' ')) out[w++] = ' ';
    ++r;  // past the blank, at the word's first letter
    const uint8_t lower = in[r] | 0x20;
    ownEnd = false;
    if (mayTakePrefix(lower)) {
      f.r = r;
      f.w = w;
      const Act a = wordRule(f, lower);
      if (a != Act::kNext) return a;
      r = f.r;
      w = f.w;
      scanEndMayHaveMoved();
    } else {
      const int32_t ws = w;
      copyWord(f, in, phys, hexRuns, true, r, w);
      if (mayEndLiteral(out, w)) {
        f.w = w;
        literalWord(f);
        w = f.w;
      }
      f.wordEnd = r;
      ownEnd = true;
      // A blank stands before the word: no "(select" here.
      if (w > scanEnd) {
        f.r = r;
        f.w = w;
        const Act a = wordTail(f, ws);
        if (a != Act::kNext) return a;
        r = f.r;
        w = f.w;
        scanEndMayHaveMoved();
        ownEnd = false;
      }
    }
  }
  f.r = r;
  f.w = w;
  return Act::kNext;
}

[[gnu::always_inline]] inline bool Engine::numberLiteral(Frame& f) {
  const int32_t r = f.r;
  const uint8_t c = f.v.at(r);
  // Most number literals are a plain run of digits: what follows it
  // decides (a fraction, an exponent or a word character takes the full
  // rule), and "0x" or "0b" starts another literal.
  if (IsDigit(c) && !(c == '0' && (f.v.at(r + 1) == 'x' || f.v.at(r + 1) == 'b'))) {
    const int32_t len = f.v.len;
    int32_t i = r + 1;
    while (i < len && IsDigit(f.v.at(i))) ++i;
    const uint8_t d = i < len ? f.v.at(i) : uint8_t{' '};
    if (d != '.' && d != 'e' && d != 'E' && !IsWordChar(d)) {
      // As the number rule does with a literal ending in a digit.
      f.wordEnd = i;
      if (f.w < f.scanEnd) f.out[f.w++] = '?';
      f.r = i;
      return true;
    }
  }
  const int32_t n = SkipNumberLiteral(f.v, r, f.w > 0 ? static_cast<uint8_t>(f.out[f.w - 1]) : -1);
  if (n == 0) return false;
  numberRule(f, n);
  return true;
}

// A byte no other rule takes, written as it is: "(" and ")" open and
// close groups, and a comparison operator takes the blank before it and
// the blanks after it.
[[gnu::always_inline]] inline Engine::Act Engine::defaultRule(Frame& f) {
  const uint8_t c = f.v.at(f.r);
  char* out = f.out;
  int32_t w = f.w;
  out[w++] = static_cast<char>(c);
  f.w = w;
  ++f.r;
  if (c == '_') f.wordEnd = f.r;
  if (c == '(') return openParen(f);
  if (c == ')') return closeParen(f);
  if (c == '<' || c == '=' || c == '>' || ((c == '!' || c == ':') && f.r < f.v.len && f.v.at(f.r) == '=')) {
    if (w >= 2 && out[w - 2] == ' ') {
      out[w - 2] = static_cast<char>(c);
      f.w = w - 1;
    }
    f.r = SkipSpaces(f.v, f.r, f.v.len);
  }
  return Act::kNext;
}

Engine::Act Engine::loop(Frame& f) {
  // The view stays as it is while the call runs; only the positions and
  // (through a rule that stops the call) the scan end move.
  const auto* in = reinterpret_cast<const uint8_t*>(f.v.in);
  const int32_t phys = f.v.phys;
  while (f.r < f.scanEnd) {
    const int32_t r = f.r;
    const uint8_t c = r < phys ? in[r] : uint8_t{' '};
    const Lead lead = kLeadOf[c];
    Act a = Act::kNext;
    if (lead == Lead::kWord ||
        (lead == Lead::kQuotePrefix && !(r + 1 < f.scanEnd && f.v.at(r + 1) == '\''))) {
      a = words(f, c | 0x20);
    } else if (lead == Lead::kSpace) {
      const int32_t w = f.w;
      if (w > 0 && f.out[w - 1] != ' ') {
        f.out[w] = ' ';
        f.w = w + 1;
      }
      f.r = SkipSpaces(f.v, r + 1, f.v.len);
      continue;
    } else if (lead == Lead::kDigit) {
      if (!numberLiteral(f)) a = wordRule(f, c);
    } else if (lead == Lead::kOther) {
      a = defaultRule(f);
    } else {
      a = token(f, c, lead);
    }
    if (a != Act::kNext) return a;
  }
  return finish(f);
}

// The rule of a token of any class (the loop takes the most common ones,
// words, blanks, digits and plain bytes, without this switch).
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
  return word ? wordRule(f, ToLower(c)) : a;
}

}  // namespace zq::core::digest
