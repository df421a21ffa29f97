// Lookup tables over the byte classes of chars.h, for the two loops that
// see every byte: the main loop picks a token's rule from its first byte,
// the word loop copies a word. One load replaces a chain of compares.
// Built from the predicates, so they agree with them on all 256 values.
// And the lead bytes of a list of texts, which words are tested against.
#pragma once

#include <array>
#include <cstdint>

#include "core/digest/chars.h"

namespace zq::core::digest {

// What the first byte of a token may start. Some only may: a letter B, N
// or X starts a literal before a quote, a digit, "." or sign a number,
// and the rule says otherwise when the bytes after it do not fit.
enum class Lead : uint8_t {
  kOther,
  kWord,         // a letter other than B, N, X
  kQuotePrefix,  // B, N, X in either case
  kSpace,
  kSlash,
  kStar,
  kDash,
  kHash,
  kQuote,
  kDoubleQuote,
  kUnderscore,
  kBacktick,
  kDigit,
  kDot,
  kPlus,
  kSemicolon,
};

inline constexpr auto kLeadOf = [] {
  std::array<Lead, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<uint8_t>(i);
    Lead l = Lead::kOther;
    if (IsLetter(c)) {
      const uint8_t f = c | 0x20;
      l = f == 'b' || f == 'n' || f == 'x' ? Lead::kQuotePrefix : Lead::kWord;
    } else if (IsSpace(c)) {
      l = Lead::kSpace;
    } else if (IsDigit(c)) {
      l = Lead::kDigit;
    } else {
      switch (c) {
        case '/': l = Lead::kSlash; break;
        case '*': l = Lead::kStar; break;
        case '-': l = Lead::kDash; break;
        case '#': l = Lead::kHash; break;
        case '\'': l = Lead::kQuote; break;
        case '"': l = Lead::kDoubleQuote; break;
        case '_': l = Lead::kUnderscore; break;
        case '`': l = Lead::kBacktick; break;
        case '.': l = Lead::kDot; break;
        case '+': l = Lead::kPlus; break;
        case ';': l = Lead::kSemicolon; break;
        default: break;
      }
    }
    t[static_cast<size_t>(i)] = l;
  }
  return t;
}();

// The word loop's view of a byte: a letter as its lower case, "_" and "$"
// as themselves, kWordDigit for a digit, kWordStop for a byte that ends
// the word. Letters are the only values from 'a' up.
inline constexpr uint8_t kWordStop = 0;
inline constexpr uint8_t kWordDigit = 1;
inline constexpr auto kWordByte = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const auto c = static_cast<uint8_t>(i);
    uint8_t v = kWordStop;
    if (IsLetter(c)) v = ToLower(c);
    else if (IsDigit(c)) v = kWordDigit;
    else if (c == '_' || c == '$') v = c;
    t[static_cast<size_t>(i)] = v;
  }
  return t;
}();

// Which bytes may stand at one position of some text of a list (the
// collapse prefixes, say), as far as a test of a word's byte needs:
// letters one by one, in either case, other bytes only as "some". A byte
// it does not hold stands there in no text of the list; one it holds may.
class LeadBytes {
 public:
  void Add(uint8_t c) {
    if (IsLetter(c)) {
      letters_ |= uint32_t{1} << (c & 31);
    } else {
      other_ = true;
    }
  }
  void AddAll() {
    letters_ = ~uint32_t{0};
    other_ = true;
  }
  bool MayHold(uint8_t c) const { return IsLetter(c) ? HoldsLetter(c) : other_; }
  // c is a letter.
  bool HoldsLetter(uint8_t c) const { return (letters_ >> (c & 31)) & 1; }

 private:
  uint32_t letters_ = 0;  // bit c & 31 of each letter c
  bool other_ = false;
};

}  // namespace zq::core::digest
