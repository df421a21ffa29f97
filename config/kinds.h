// Text readers and writers of the option kinds: flags, signed and unsigned
// integers, floats and durations. The accepted texts and the text forms are
// those users of Go-style command lines expect (`-max-conn=0x100`,
// `-rtime-warn=1m30s`, `-max-avg-digest-rate=1e3`).
//
// Every reader returns the value it leaves in the option alongside the
// error: a malformed number leaves 0, an out-of-range one the nearest limit
// (infinity of the sign for floats), a malformed flag false, a malformed
// duration 0. Errors are "parse error" and "value out of range".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace zq::config {

inline constexpr const char* kParseError = "parse error";
inline constexpr const char* kRangeError = "value out of range";

template <class T>
struct Parsed {
  T value{};
  absl::Status error;
};

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Parsed<bool> ParseBool(std::string_view s);

// Optional sign, decimal or 0x/0o/0b/leading-0 prefixed digits, "_" between
// digits. bits: 8 to 64, the width of the destination.
Parsed<int64_t> ParseInt(std::string_view s, int bits);
Parsed<uint64_t> ParseUint(std::string_view s, int bits);

// Decimal or exponent notation, "inf"/"infinity"/"nan" in any case.
Parsed<double> ParseFloat(std::string_view s);

// Shortest text that reads back to the same value, with an exponent
// (1e+06) when the decimal exponent is below -4 or at least 6; "+Inf",
// "-Inf", "NaN".
std::string FormatFloat(double v);

// Numbers with units ns, us, µs, ms, s, m, h ("1h30m", "1.5s", "-2ms",
// "0"). The error text names the duration; the option holder turns it into
// "parse error".
Parsed<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// "1h0m0s", "1m30s", "5s", "0s", "1.5ms", "2µs", "100ns".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace zq::config
