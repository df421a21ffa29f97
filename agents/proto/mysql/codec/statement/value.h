// Binary-protocol parameter values of COM_STMT_EXECUTE and their rendering
// as SQL literals.
//
// Contract: DecodeParameter reads one value of the given MySQL field type
// from a cursor over the parameter bytes and never reads past the
// cursor's end; on failure the cursor's position is unspecified (the
// caller abandons the whole rendering). Every length is compared with the
// bytes left before it is used. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zq::agents::proto::mysql::statement {

// A bounded walk over parameter bytes.
struct ValueCursor {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  size_t remaining() const { return bytes.size() - pos; }
  // The next n bytes, moving past them; empty span and no move when fewer
  // remain (check remaining() first when n may be 0).
  std::span<const uint8_t> Take(size_t n) {
    if (n > remaining()) return {};
    auto s = bytes.subspan(pos, n);
    pos += n;
    return s;
  }
};

enum class DecodeErrc : uint8_t {
  kOk = 0,
  // "EOF": the value runs past the end of the block. Not the codec's
  // kNeedMore (wait for more bytes): the block is whole when it is
  // decoded, so a value cut short by its end makes it malformed for good.
  kCutShort,
  kUnknownType,       // "unknown parameter type"
  kInvalidLenPrefix,  // "invalid len prefix %d"
  kStringTooLong,     // "string too long"
  kShortString,       // "could not read entire string"
  kUnsupportedDate,   // "unsupported dt fmt"
};

struct DecodeError {
  DecodeErrc code = DecodeErrc::kOk;
  uint8_t prefix = 0;  // the offending first byte of kInvalidLenPrefix
  bool ok() const { return code == DecodeErrc::kOk; }
  std::string Text() const;
};

struct Value {
  enum class Kind : uint8_t { kNull, kSigned, kUnsigned, kFloat, kDouble, kText };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;  // kFloat holds the binary32 value widened exactly
  std::string text;
};

// One value of `fieldType`; `isUnsigned` picks the signedness of integers.
DecodeError DecodeParameter(uint8_t fieldType, bool isUnsigned, ValueCursor& c, Value* out);

// The shortest decimal that reads back to the same value at the float's
// width; positional for decimal exponents -4..5, else d.ddde±XX.
std::string FormatFloat(double v, bool binary32);

// A text as an SQL literal: double-quoted with backslash escapes when it is
// plain text (printable ASCII, tab, newline, carriage return, backspace,
// zero byte), otherwise 0x and the lower-case hex digits of every byte.
std::string escapeBytes(std::string_view s);

// Appends the SQL literal of a value to out.
void AppendLiteral(const Value& v, std::string* out);

}  // namespace zq::agents::proto::mysql::statement
