/*
 * Appends one point as a text line to the caller's buffer: the decimal host id and a blank unless
 * the id is 0, the name and a blank, the value, a blank and the type letter, with no line feed.
 * The time stamp and rate are taken but never written.
 */
#include "core/aggregator/text_encoding.h"

#include <charconv>
#include <cmath>

#include "process/fault.h"

namespace zq::core::aggregator {

void AppendFloat(std::string& buffer, double value) {
  if (std::isnan(value)) {
    buffer.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    buffer.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The longest positional text of a double (the smallest subnormal) is
  // under 330 characters.
  char text[400];
  // Fixed format with no precision gives the shortest digits that read back as the same double,
  // never with an exponent: 1e21 comes out as a 1 and 21 zeros.
  auto res = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  buffer.append(text, res.ptr);
}

std::string& encodeObservation(uint64_t host, std::string_view name, uint8_t type, ts::Ts,
                               std::string& buffer, double value, double) {
  // The check comes first, so a bad letter throws before anything is appended.
  if (type != 'c' && type != 'd' && type != 'g' && type != 't') {
    throw process::Fault("unimplemented type " + std::string(1, static_cast<char>(type)));
  }
  if (host != 0) {
    // A uint64_t has at most 20 decimal digits, so 24 bytes always suffice.
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, host);
    buffer.append(digits, res.ptr);
    buffer.push_back(' ');
  }
  buffer.append(name);
  buffer.push_back(' ');
  if (type == 't') {
    // A value of 1500 becomes 1.5 and is written as 1.5us.
    AppendFloat(buffer, value / 1000);
    buffer.append("us");
  } else {
    AppendFloat(buffer, value);
  }
  buffer.push_back(' ');
  buffer.push_back(static_cast<char>(type));
  return buffer;
}

}  // namespace zq::core::aggregator
