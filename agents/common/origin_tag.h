// The client-origin dimension of query metrics as a metric-name component.
#pragma once

#include <string>
#include <string_view>

namespace zq::agents::common {

// Trims blanks and matching surrounding quotes (", ' or `, repeatedly),
// keeps the address inside "[...]" (IPv6) or else the part before the first
// ':' (host of host:port), and scrubs it into a metric-name component.
// "\"10.0.0.5:51234\"" -> "10_0_0_5", "[fe80::1]:3306" -> "fe80_1".
std::string ScrubOriginTag(std::string_view origin);

}  // namespace zq::agents::common
