// Turning a rate threshold (a float option such as max-avg-digest-rate)
// into the whole numbers that limits and sizes need, without the undefined
// behaviour of converting a negative, non-finite or huge float to an
// unsigned integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq::agents::queryagent::ratedetector {

// The integer part of v, clamped to [0, UINT64_MAX]: NaN and negatives give
// 0, +infinity and values of 2^64 or more give UINT64_MAX.
uint64_t UnsignedPart(double v);

// Empty when v can serve as a rate threshold: a finite number, 0 or more.
// Else the error text for option `option`, for the option parser.
std::optional<std::string> CheckThreshold(std::string_view option, double v);

}  // namespace zq::agents::queryagent::ratedetector
