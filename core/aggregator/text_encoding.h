// The text line protocol: one point per line, "[host ]name value type".
//
// - The host id and its blank are left out when the host id is 0.
// - The value is the shortest decimal text that reads back as the same
//   double, in positional notation (never an exponent); NaN is "NaN" and
//   the infinities "+Inf" and "-Inf". A timer ('t', nanoseconds) is written
//   in microseconds with the suffix "us".
// - No line feed and no time stamp: the sender separates lines.
// - A type letter other than 'c', 'd', 'g' and 't' is a programming fault
//   (process::Fault "unimplemented type <letter>").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ts/ts.h"

namespace zq::core::aggregator {

// Appends the point's line to `buffer` and returns it. The time stamp and
// the rate are not written.
std::string& encodeObservation(uint64_t host, std::string_view name, uint8_t type, ts::Ts timestamp,
                               std::string& buffer, double value, double rate);

// Appends the value's text as the line protocol writes it.
void AppendFloat(std::string& buffer, double value);

}  // namespace zq::core::aggregator
