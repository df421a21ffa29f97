/*
 * Decodes the binary parameter values of a prepared-statement execute and renders them as SQL
 * literal text. DecodeParameter clears the output Value and then picks a reader from the field
 * type byte. Int reads fixed-width little-endian integers, LenEncString reads length-prefixed
 * bytes, and DateValue and TimeValue turn the temporal encodings into text. Float and double bits
 * are copied straight into the value. AppendLiteral later renders a Value by its kind: integers in
 * decimal, floats through FormatFloat, and text through escapeBytes. A DecodeError carries a code
 * and, for a bad length prefix, the offending byte, which Text() turns into a message.
 */
#include "agents/proto/mysql/codec/statement/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace zq::agents::proto::mysql::statement {

namespace {

// MySQL field types of the binary protocol.
enum FieldType : uint8_t {
  // Type bytes not listed here, such as 14, reach the default branch of DecodeParameter and fail
  // with kUnknownType.
  kDecimal = 0, kTiny = 1, kShort = 2, kLong = 3, kFloat = 4, kDouble = 5, kNull = 6,
  kTimestamp = 7, kLongLong = 8, kInt24 = 9, kDate = 10, kTime = 11, kDateTime = 12, kYear = 13,
  kVarchar = 15, kBit = 16,
  kNewDecimal = 246, kEnum = 247, kSet = 248, kTinyBlob = 249, kMediumBlob = 250,
  kLongBlob = 251, kBlob = 252, kVarString = 253, kString = 254, kGeometry = 255,
};

// Longest string value a length prefix may announce.
constexpr uint64_t kMaxStringLen = 16777215;

// Puts the bytes together least significant first, so {0x34, 0x12} gives 0x1234. Callers pass at
// most 8 bytes, so no shift reaches 64.
uint64_t Le(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= uint64_t(b[i]) << (8 * i);
  return v;
}

DecodeError Err(DecodeErrc c, uint8_t prefix = 0) { return DecodeError{c, prefix}; }

// Take returns an empty span when fewer than width bytes remain, so the size check catches a cut
// value without moving the cursor. Signed values narrower than 64 bits are sign-extended by hand.
// For example, width 1 with raw 0xFF has its top bit set and becomes 255 - 256 = -1. Width 8 is
// skipped by the bits < 64 test, and the int64_t cast alone gives two's complement.
DecodeError Int(ValueCursor& c, size_t width, bool isUnsigned, Value* out) {
  auto b = c.Take(width);
  if (b.size() != width) return Err(DecodeErrc::kCutShort);
  const uint64_t raw = Le(b);
  if (isUnsigned) {
    out->kind = Value::Kind::kUnsigned;
    out->u = raw;
    return {};
  }
  const unsigned bits = unsigned(width * 8);
  int64_t v = int64_t(raw);
  if (bits < 64 && (raw >> (bits - 1)) & 1) v = int64_t(raw) - int64_t(uint64_t(1) << bits);
  out->kind = Value::Kind::kSigned;
  out->i = v;
  return {};
}

// A first byte below 251 is the length itself. Bytes 252, 253 and 254 announce a 2-, 3- or 8-byte
// little-endian length after them. For example, FC 00 01 gives width 2 and length 0x0100 = 256.
// The bytes 251 and 255 start no length and are reported together with the byte.
DecodeError LenEncString(ValueCursor& c, Value* out) {
  if (c.remaining() == 0) return Err(DecodeErrc::kCutShort);
  const uint8_t first = c.bytes[c.pos];
  size_t width;
  switch (first) {
    case 252: width = 2; break;
    case 253: width = 3; break;
    case 254: width = 8; break;
    case 251:
    case 255: return Err(DecodeErrc::kInvalidLenPrefix, first);
    default: width = 0; break;
  }
  uint64_t len = first;
  if (width > 0) {
    // Checked before subspan so the prefix read stays inside the span. The cursor has not moved
    // yet at this point.
    if (c.remaining() < 1 + width) return Err(DecodeErrc::kCutShort);
    len = Le(c.bytes.subspan(c.pos + 1, width));
  }
  if (len > kMaxStringLen) return Err(DecodeErrc::kStringTooLong);
  // The prefix is consumed only after the length passed the size cap. A kShortString failure below
  // therefore leaves the cursor just past the prefix.
  c.pos += 1 + width;
  if (len > c.remaining()) return Err(DecodeErrc::kShortString);
  auto s = c.Take(size_t(len));
  out->kind = Value::Kind::kText;
  out->text.assign(reinterpret_cast<const char*>(s.data()), s.size());
  return {};
}

// The length byte is 0, 4, 7 or 11. Zero renders as "0". Four bytes hold the year (2 bytes,
// little-endian) and then month and day. Seven add hour, minute and second. Eleven add 4 bytes of
// microseconds. The year is printed unpadded and every other field is padded to two digits.
DecodeError DateValue(ValueCursor& c, Value* out) {
  auto lb = c.Take(1);
  if (lb.empty()) return Err(DecodeErrc::kCutShort);
  const uint8_t len = lb[0];
  out->kind = Value::Kind::kText;
  if (len == 0) {
    out->text = "0";
    return {};
  }
  if (len != 4 && len != 7 && len != 11) return Err(DecodeErrc::kUnsupportedDate);
  auto f = c.Take(len);
  if (f.size() != len) return Err(DecodeErrc::kCutShort);
  const unsigned year = unsigned(Le(f.subspan(0, 2)));
  if (len == 4) {
    out->text = fmt::format("{}-{:02}-{:02}", year, f[2], f[3]);
    return {};
  }
  const uint32_t micros = len == 11 ? uint32_t(Le(f.subspan(7, 4))) : 0;
  // The fraction is printed only for 1..999999 microseconds and always with six digits, so 500
  // gives ".000500". Zero and out-of-range counts drop the fraction.
  if (micros >= 1 && micros <= 999999) {
    out->text = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", year, f[2], f[3], f[4], f[5], f[6], micros);
  } else {
    out->text = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year, f[2], f[3], f[4], f[5], f[6]);
  }
  return {};
}

// TIME: a length byte (0, 8 or 12), then the sign, days (4 bytes), hour,
// minute, second and, with 12, microseconds (4 bytes). Rendered as MySQL
// reads it back: [-][D ]HH:MM:SS[.ffffff].
DecodeError TimeValue(ValueCursor& c, Value* out) {
  auto lb = c.Take(1);
  if (lb.empty()) return Err(DecodeErrc::kCutShort);
  const uint8_t len = lb[0];
  out->kind = Value::Kind::kText;
  if (len == 0) {
    out->text = "00:00:00";
    return {};
  }
  if (len != 8 && len != 12) return Err(DecodeErrc::kUnsupportedDate);
  auto f = c.Take(len);
  if (f.size() != len) return Err(DecodeErrc::kCutShort);
  // Any nonzero sign byte counts as negative. Days are printed only when nonzero and are not
  // folded into the hours, so 2 days and 3 hours render as "2 03:00:00".
  const bool negative = f[0] != 0;
  const uint32_t days = uint32_t(Le(f.subspan(1, 4)));
  const uint32_t micros = len == 12 ? uint32_t(Le(f.subspan(8, 4))) : 0;
  std::string t = negative ? "-" : "";
  if (days != 0) t += fmt::format("{} ", days);
  t += fmt::format("{:02}:{:02}:{:02}", f[5], f[6], f[7]);
  if (micros >= 1 && micros <= 999999) t += fmt::format(".{:06}", micros);
  out->text = std::move(t);
  return {};
}

}  // namespace

// kOk gives an empty text, and so does any code value outside the enumerators (the final return).
std::string DecodeError::Text() const {
  switch (code) {
    case DecodeErrc::kOk: return "";
    case DecodeErrc::kCutShort: return "EOF";
    case DecodeErrc::kUnknownType: return "unknown parameter type";
    case DecodeErrc::kInvalidLenPrefix: return fmt::format("invalid len prefix {}", prefix);
    case DecodeErrc::kStringTooLong: return "string too long";
    case DecodeErrc::kShortString: return "could not read entire string";
    case DecodeErrc::kUnsupportedDate: return "unsupported dt fmt";
  }
  return "";
}

// The output is reset first, so text or numbers left over from an earlier parameter never show
// through a kind that sets only one field.
DecodeError DecodeParameter(uint8_t fieldType, bool isUnsigned, ValueCursor& c, Value* out) {
  *out = Value{};
  switch (fieldType) {
    // Decimals, bit strings, enums, sets, blobs and geometry all travel as length-encoded bytes
    // and become kText.
    case kDecimal: case kVarchar: case kBit: case kNewDecimal: case kEnum: case kSet:
    case kTinyBlob: case kMediumBlob: case kLongBlob: case kBlob: case kVarString:
    case kString: case kGeometry:
      return LenEncString(c, out);
    case kTiny: return Int(c, 1, isUnsigned, out);
    case kShort: return Int(c, 2, isUnsigned, out);
    case kLong: return Int(c, 4, isUnsigned, out);
    case kLongLong: return Int(c, 8, isUnsigned, out);
    case kInt24: return Int(c, 3, isUnsigned, out);
    // YEAR travels as a two-byte number whatever the signedness flag says.
    case kYear: return Int(c, 2, true, out);
    // The 4 bytes are put together little-endian and their bit pattern copied into a float.
    // Widening that float to double is exact, so FormatFloat can narrow it back without loss.
    case kFloat: {
      auto b = c.Take(4);
      if (b.size() != 4) return Err(DecodeErrc::kCutShort);
      const uint32_t raw = uint32_t(Le(b));
      float f;
      std::memcpy(&f, &raw, sizeof f);
      out->kind = Value::Kind::kFloat;
      out->d = f;
      return {};
    }
    case kDouble: {
      auto b = c.Take(8);
      if (b.size() != 8) return Err(DecodeErrc::kCutShort);
      const uint64_t raw = Le(b);
      std::memcpy(&out->d, &raw, sizeof out->d);
      out->kind = Value::Kind::kDouble;
      return {};
    }
    // NULL consumes no parameter bytes.
    case kNull: out->kind = Value::Kind::kNull; return {};
    case kDate:
    case kDateTime:
    case kTimestamp: return DateValue(c, out);
    case kTime: return TimeValue(c, out);
    default: return Err(DecodeErrc::kUnknownType);
  }
}

std::string FormatFloat(double v, bool binary32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  const float f = float(v);
  auto r = binary32 ? std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific)
                    : std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, size_t(r.ptr - sci));
  const size_t e = s.find('e');
  int exp = 0;
  // A leading '+' on the exponent is stepped over because from_chars does not accept one.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  if (v == 0 || (exp >= -4 && exp <= 5)) {
    char fixed[64];
    auto q = binary32 ? std::to_chars(fixed, fixed + sizeof fixed, f, std::chars_format::fixed)
                      : std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
    return std::string(fixed, size_t(q.ptr - fixed));
  }
  return std::string(s);
}

// A first pass decides the form for the whole value: one byte outside the plain set turns all of
// it into hex. So "a\x01" gives 0x6101, while an empty input stays plain and gives "" (two quote
// marks). In the quoted form, quote, backslash and the allowed control bytes become backslash
// escapes, and printable bytes pass through unchanged.
std::string escapeBytes(std::string_view s) {
  bool plain = true;
  for (unsigned char ch : s) {
    if (!(ch == 0x00 || ch == 0x08 || ch == 0x09 || ch == 0x0A || ch == 0x0D || (ch >= 0x20 && ch <= 0x7E))) {
      plain = false;
      break;
    }
  }
  std::string out;
  if (!plain) {
    static const char kHex[] = "0123456789abcdef";
    out.reserve(2 + 2 * s.size());
    out += "0x";
    for (unsigned char ch : s) {
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
    return out;
  }
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      // Written as the short form directly: rewriting "\x00" afterwards
      // would also rewrite a literal backslash-x-0-0 of the value itself.
      case '\0': out += "\\0"; break;
      default: out += ch; break;
    }
  }
  out += '"';
  return out;
}

// Appends to whatever out already holds and adds no separator, so callers place commas or spaces
// themselves.
void AppendLiteral(const Value& v, std::string* out) {
  switch (v.kind) {
    case Value::Kind::kNull: *out += "NULL"; return;
    case Value::Kind::kSigned: fmt::format_to(std::back_inserter(*out), "{}", v.i); return;
    case Value::Kind::kUnsigned: fmt::format_to(std::back_inserter(*out), "{}", v.u); return;
    case Value::Kind::kFloat: *out += FormatFloat(v.d, true); return;
    case Value::Kind::kDouble: *out += FormatFloat(v.d, false); return;
    case Value::Kind::kText: *out += escapeBytes(v.text); return;
  }
}

}  // namespace zq::agents::proto::mysql::statement
