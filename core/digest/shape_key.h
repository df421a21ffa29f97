// The shape of a statement text: the text with each run of digits standing
// as one "0". Statements of one family (a point select by id, a range
// select) differ only in their numbers, and for a text made of plain words,
// blanks, numbers and operators the digester reads a number as one literal
// whatever its digits: every text of one shape then has one digest. A
// caller that keeps the digests of recent shapes can hand one out without
// running the digester again.
//
// The shape decides the digest only under settings and flags that read no
// literal and no clause (ShapeDecides), and only for a text that
// MakeShapeKey accepts: bytes from a small set (letters, "_", digits,
// blanks, = < > , ( ) *), each number either standing alone or ending a word
// after a letter that cannot belong to a hex literal, and followed by no
// word byte; no "(" that opens a value or IN list or a sub-query. Anything
// else (quotes, comments, dots, signs, ";", "@", "?", bytes above 126, a
// text longer than kShapeKeyMax) is not accepted.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/digest/flags.h"
#include "core/digest/settings.h"

namespace zq::core::digest {

inline constexpr uint32_t kShapeKeyMax = 96;

struct ShapeKey {
  uint32_t len = 0;
  uint64_t hash = 0;  // of the shape's bytes, every byte counting
  char text[kShapeKeyMax];
};

// Whether, under these settings, the digest of a text MakeShapeKey accepts
// depends on its shape alone: no literal kept, no clause pattern, no
// trigger text, no collapse prefix holding a digit, and a scan limit no
// text of kShapeKeyMax bytes reaches.
bool ShapeDecides(const Settings& s);
// The same for the flags of one digest: no stripping bit.
constexpr bool ShapeDecides(SqlDigestFlags flags) { return (flags.bits & SqlDigestFlags::kClauseBits) == 0; }

// Fills *key with the shape of text; false when the text is not one whose
// shape decides its digest (*key is then unspecified).
bool MakeShapeKey(std::string_view text, ShapeKey* key);

}  // namespace zq::core::digest
