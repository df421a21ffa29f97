/*
 * Harvests tags from a comment body in place: HarvestTags finds each separator, takes the name
 * before it and the value up to the next split byte, and normalises both with DigestValue.
 */
#include "core/digest/tags.h"

#include "core/digest/chars.h"

namespace zq::core::digest {
namespace {

bool inSet(uint8_t c, std::string_view set) {
  for (char s : set) {
    if (static_cast<uint8_t>(s) == c) return true;
  }
  return false;
}

bool isNameChar(uint8_t c) { return IsWordChar(c) || c == '-' || c == '.'; }

bool isQuote(uint8_t c) { return c == '"' || c == '\'' || c == '`'; }

}  // namespace

int32_t IndexBytes(const char* p, int32_t n, std::string_view set) {
  for (int32_t i = 0; i < n; ++i) {
    if (inSet(static_cast<uint8_t>(p[i]), set)) return i;
  }
  return -1;
}

// "_" neither opens nor ends a hex run, and a letter g to z ends it; "user42" gives n 6, digit 4,
// hex 4, because the run "e" opens is ended by "r".
WordPlus SkipWordPlus(char* p, int32_t n) {
  WordPlus r{0, -1, -1};
  bool open = false;
  int32_t i = 0;
  for (; i < n; ++i) {
    uint8_t c = static_cast<uint8_t>(p[i]);
    if (c == ':' || c == '=') {
      c = '_';
      p[i] = '_';
    } else if (IsUpper(c)) {
      c = ToLower(c);
      p[i] = static_cast<char>(c);
    } else if (!IsAlnum(c) && c != '_') {
      break;
    }
    if (IsDigit(c) && r.digit < 0) r.digit = i;
    if (IsDigit(c) || (c >= 'a' && c <= 'f')) {
      if (!open) {
        open = true;
        r.hex = i;
      }
    } else if (c >= 'g' && c <= 'z') {
      open = false;
      r.hex = -1;
    }
  }
  r.n = i;
  return r;
}

int32_t DigestValue(char* p, int32_t n, bool aggressive) {
  // Each run of other bytes becomes one "_", with none at the start, so "Web App!" becomes
  // "web_app_"; writing at o, never past i, keeps the in-place copy correct.
  if (!aggressive) {
    int32_t o = 0;
    for (int32_t i = 0; i < n; ++i) {
      uint8_t c = static_cast<uint8_t>(p[i]);
      if (IsLower(c) || IsDigit(c) || c == '_') {
        p[o++] = static_cast<char>(c);
      } else if (IsUpper(c)) {
        p[o++] = static_cast<char>(ToLower(c));
      } else if (o > 0 && p[o - 1] != '_') {
        p[o++] = '_';
      }
    }
    return o;
  }
  const WordPlus s = SkipWordPlus(p, n);
  // 0 means no value, and callers then drop the tag: an empty word, a leading digit, or an all-hex
  // start when n exceeds three.
  if (s.n == 0 || s.digit == 0 || (s.hex == 0 && n > 3)) return 0;
  int32_t cut;
  // Cuts before a trailing hex run of four or more bytes: "sessdeadbeef" has its run at 4 and
  // becomes "sess_".
  if (s.digit < 0) {
    cut = (s.hex > 0 && s.n - s.hex >= 4) ? s.hex : s.n;
  } else {
    cut = (s.hex > 0 && s.hex < s.digit) ? s.hex : s.digit;
  }
  if (cut == n) return n;
  // cut is at least 1 here; "_" is added unless the kept part already ends in one.
  if (p[cut - 1] != '_') {
    p[cut] = '_';
    return cut + 1;
  }
  return cut;
}

void HarvestTags(char* body, int32_t n, const TagSyntax& syntax, TagCheck& check, std::vector<Tag>* tags) {
  if (n < 3) return;
  int32_t end = n;
  // Drops a single trailing whitespace byte before scanning.
  if (IsSpace(static_cast<uint8_t>(body[end - 1]))) --end;
  int32_t g = 0;
  while (g < end) {
    int32_t s = IndexBytes(body + g, end - g, syntax.separators);
    if (s <= 0) return;  // none, or right at the scan start
    s += g;
    int32_t k = s;
    while (k > g && isNameChar(static_cast<uint8_t>(body[k - 1]))) --k;
    const bool bracket = k > g && body[k - 1] == '[';
    if (k == s) {
      g = s + 1;
      continue;
    }
    // A doubled separator is skipped whole and yields no tag.
    if (s + 1 < end && inSet(static_cast<uint8_t>(body[s + 1]), syntax.separators)) {
      g = s + 2;
      continue;
    }
    const int32_t vs = s + 1;
    int32_t split = IndexBytes(body + vs, end - vs, syntax.splits);
    const int32_t vEnd = split < 0 ? end : vs + split;
    int32_t ve = vEnd;
    // A name opened by "[" also loses a closing "]" at the end of its value.
    if (bracket && ve > vs && body[ve - 1] == ']') --ve;
    if (ve > vs) {
      const int32_t nameLen = DigestValue(body + k, s - k, syntax.digestNames);
      if (nameLen > 0) {
        std::string_view name(body + k, static_cast<size_t>(nameLen));
        if (check.Allows(name)) {
          int32_t a = vs, b = ve;
          while (a < b && IsSpace(static_cast<uint8_t>(body[a]))) ++a;
          while (b > a && IsSpace(static_cast<uint8_t>(body[b - 1]))) --b;
          // Matching outer quotes are peeled again and again, trimming blanks each time, so "'a'"
          // wrapped in blanks gives a.
          while (b - a > 1 && isQuote(static_cast<uint8_t>(body[a])) && body[a] == body[b - 1]) {
            ++a;
            --b;
            while (a < b && IsSpace(static_cast<uint8_t>(body[a]))) ++a;
            while (b > a && IsSpace(static_cast<uint8_t>(body[b - 1]))) --b;
          }
          const int32_t valueLen = DigestValue(body + a, b - a, syntax.digestValues);
          if (valueLen > 0) {
            tags->push_back(Tag{std::string(name), std::string(body + a, static_cast<size_t>(valueLen))});
          }
        }
      }
    }
    // Resumes past the split byte, so the next name search starts after this value.
    g = vEnd + 1;
  }
}

}  // namespace zq::core::digest
