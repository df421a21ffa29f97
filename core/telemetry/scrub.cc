/*
 * Two byte-by-byte passes turn outside text into metric-name pieces: one keeps or lower-cases
 * allowed bytes and folds other runs into '_', the other collapses digit runs into '?'.
 */
#include "core/telemetry/scrub.h"

namespace zq::core::telemetry {

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '?') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_digits = false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out.push_back(c);
    } else if (!in_digits) {
      out.push_back('?');
    }
    // Remembers the previous byte, so in "db12" the '1' pushes '?' and the '2' adds nothing.
    in_digits = digit;
  }
  return out;
}

}  // namespace zq::core::telemetry
