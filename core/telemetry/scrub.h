// Turning outside text (device, database, user, tag and origin names) into
// metric-name components.
#pragma once

#include <string>
#include <string_view>

namespace zq::core::telemetry {

// Byte by byte: 0-9, a-z and '?' are kept, A-Z lower-cased; every run of
// other bytes (blanks, punctuation, each byte of a multi-byte character)
// becomes one '_', except at the start, where it is dropped. A '_' may end
// the result.
std::string ScrubMetricNameComponent(std::string_view s);

// Every maximal run of the digits 0-9 replaced by one '?'.
std::string DigestNumbers(std::string_view s);

}  // namespace zq::core::telemetry
