/*
 * Converts option text to values and back for flags, integers, floats and durations. Each reader
 * returns a Parsed pair whose value is meaningful even on failure: 0, false or the nearest limit.
 * ParseInt strips the sign and reads the digits through ParseUint at 64 bits, then applies the
 * signed limits of the requested width. ParseUint and ParseFloat skip underscores while reading,
 * then run UnderscoreOK over the text to judge where they stand. Duration errors carry their own
 * message instead of the shared parse and range texts.
 */
#include "config/kinds.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "xnet/duration.h"

namespace zq::config {
namespace {

// Setting bit 0x20 turns ASCII capitals into lower case and leaves lower-case letters and digits
// as they are; other characters may change, so results are only compared against lower-case
// letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores of a number literal each stand between two digits
// (or between a base prefix and a digit).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the last character seen. An underscore is accepted only right after a
  // digit or a base prefix. Trace "1__0": the first underscore follows a digit, but the second
  // finds '_' and fails.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A recognized prefix counts as a digit, which lets "0x_ff" pass; only 0x also admits a to f as
  // digits.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A point or exponent letter may not follow an underscore, so "1_.5" fails while "1.5_0"
    // passes.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseInt tells these two apart by status code, not by message.
absl::Status ParseErr() { return absl::InvalidArgumentError(kParseError); }
absl::Status RangeErr() { return absl::OutOfRangeError(kRangeError); }

}  // namespace

Parsed<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; mixed forms such as "tRUE" fall through to the error,
  // which leaves false.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return {true, {}};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return {false, {}};
  return {false, ParseErr()};
}

Parsed<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return {0, ParseErr()};
  const std::string_view whole = s;
  int base = 10;
  // A leading zero always picks a base. With a letter and at least one more character, the letter
  // gives base 2, 8 or 16. Otherwise the text is octal, so "017" is 15 and "0" is an empty octal
  // run giving 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
      base = Lower(s[1]) == 'b' ? 2 : Lower(s[1]) == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t maxVal = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  // Any n at or above cutoff would overflow when multiplied by base, so the check is made before
  // the multiplication.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return {0, ParseErr()};
    }
    if (d >= base) return {0, ParseErr()};
    // A range failure returns maxVal and stops the scan. This means "99999999999999999999x"
    // reports a range error, not a parse error.
    if (n >= cutoff) return {maxVal, RangeErr()};
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // n1 < n catches wraparound of the addition, and n1 > maxVal applies the width: "256" at 8
    // bits is 250+6, so it returns 255.
    if (n1 < n || n1 > maxVal) return {maxVal, RangeErr()};
    n = n1;
  }
  if (underscores && !UnderscoreOK(whole)) return {0, ParseErr()};
  return {n, {}};
}

Parsed<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return {0, ParseErr()};
  bool neg = false;
  // Only one sign is taken; a second sign reaches ParseUint and fails there.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseUint(s, 64);
  // A range error is carried on, because its value is the uint64 maximum and the limits below turn
  // that into the signed limit.
  if (!u.error.ok() && !absl::IsOutOfRange(u.error)) return {0, ParseErr()};
  // cutoff is 2^(bits-1). A positive value must stay below it, while a negative one may equal it,
  // which is the most negative value of the width.
  const uint64_t cutoff = uint64_t(1) << (bits - 1);
  if (!neg && u.value >= cutoff) return {static_cast<int64_t>(cutoff - 1), RangeErr()};
  if (neg && u.value > cutoff) return {-static_cast<int64_t>(cutoff - 1) - 1, RangeErr()};
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes the int64 minimum.
  const int64_t v = neg ? static_cast<int64_t>(uint64_t(0) - u.value) : static_cast<int64_t>(u.value);
  return {v, {}};
}

Parsed<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  auto lowerIs = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (Lower(a[i]) != b[i]) return false;
    }
    return true;
  };
  const double inf = std::numeric_limits<double>::infinity();
  if (lowerIs(body, "inf") || lowerIs(body, "infinity")) return {neg ? -inf : inf, {}};
  if (lowerIs(body, "nan")) return {std::numeric_limits<double>::quiet_NaN(), {}};
  // Digits with at most one point, then an optional exponent; underscores
  // are checked separately and dropped before conversion.
  size_t i = 0;
  bool digits = false, underscores = false;
  // clean starts as the sign, if any, so strtod applies it.
  std::string clean(s.substr(0, s.size() - body.size()));
  // take copies digits, and a first point when allowed, into clean; underscores only set the flag.
  // It stops with i on the first other character.
  auto take = [&](bool allowPoint) {
    bool point = false;
    for (; i < body.size(); ++i) {
      const char c = body[i];
      if (c >= '0' && c <= '9') {
        digits = true;
      } else if (c == '_') {
        underscores = true;
        continue;
      } else if (c == '.' && allowPoint && !point) {
        point = true;
      } else {
        break;
      }
      clean.push_back(c);
    }
  };
  take(true);
  if (!digits) return {0, ParseErr()};
  // The exponent needs a digit after its optional sign, so "1e" fails.
  if (i < body.size() && Lower(body[i]) == 'e') {
    clean.push_back('e');
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
    digits = false;
    take(false);
    if (!digits) return {0, ParseErr()};
  }
  // Leftovers, such as the second point of "1.2.3" or a space, are malformed.
  if (i != body.size()) return {0, ParseErr()};
  if (underscores && !UnderscoreOK(s)) return {0, ParseErr()};
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  // Only overflow to infinity is a range error; an underflow such as "1e-400" is accepted with
  // what strtod returns.
  if (errno == ERANGE && std::isinf(v)) return {v, RangeErr()};
  return {v, {}};
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  // The shortest scientific text gives the decimal exponent: 8388608 yields 8.388608e+06 and
  // exponent 6.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(r.ptr - sci));
  const size_t e = text.find('e');
  const int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  // Exponents from -4 to 5 print fixed (0.0001, 100000); other exponents keep the scientific text
  // (1e+06, 1e-05).
  if (v == 0 || (exp >= -4 && exp < 6)) {
    char fixed[400];
    auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
    return std::string(fixed, f.ptr);
  }
  return std::string(text);
}

Parsed<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  using std::chrono::nanoseconds;
  auto invalid = [&](const char* why) {
    return Parsed<nanoseconds>{nanoseconds(0),
                               absl::InvalidArgumentError(std::string("time: ") + why + " duration \"" +
                                                          std::string(orig) + "\"")};
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0, signed or not, is the only number allowed without a unit.
  if (s == "0") return {nanoseconds(0), {}};
  if (s.empty()) return invalid("invalid");
  // Magnitudes may reach 2^63 so that a negative total can be the int64 minimum; positive totals
  // are held below that at the end.
  constexpr uint64_t kLimit = uint64_t(1) << 63;
  uint64_t d = 0;
  // Each pass reads one number and its unit, so "1h1m1s" takes three passes.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid("invalid");
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > (kLimit - 1) / 10) return invalid("invalid");
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid("invalid");
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    // The fraction builds f with scale 10^digits: ".5" gives 5 and 10. Once f is full, further
    // digits are consumed but ignored.
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid("invalid");
    // The unit runs up to the next digit or point, so "1 s" gives the unknown unit " s" and "5" a
    // missing unit.
    for (i = 0; i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9')); ++i) {
    }
    if (i == 0) return invalid("missing unit in");
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") unit = 1000;
    else if (u == "ms") unit = 1'000'000;
    else if (u == "s") unit = 1'000'000'000;
    else if (u == "m") unit = 60'000'000'000;
    else if (u == "h") unit = 3'600'000'000'000;
    else return invalid("unknown unit in");
    if (v > kLimit / unit) return invalid("invalid");
    v *= unit;
    if (f > 0) {
      // "1.5h" is 3600e9 plus 5*(3600e9/10), which is 5400e9 ns, truncated toward zero.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid("invalid");
    }
    d += v;
    if (d > kLimit) return invalid("invalid");
  }
  if (neg) return {nanoseconds(static_cast<int64_t>(uint64_t(0) - d)), {}};
  // A positive total of 2^63, as in "2562047h47m16.854775808s", is one past the int64 maximum and
  // is rejected.
  if (d > kLimit - 1) return invalid("invalid");
  return {nanoseconds(static_cast<int64_t>(d)), {}};
}

std::string FormatDuration(std::chrono::nanoseconds d) { return xnet::FormatDuration(d); }

}  // namespace zq::config
