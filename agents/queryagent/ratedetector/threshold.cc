/*
 * Clamps a float rate threshold into a uint64_t and checks that it is a finite, non-negative rate.
 */
#include "agents/queryagent/ratedetector/threshold.h"

#include <fmt/format.h>

#include <cmath>

namespace zq::agents::queryagent::ratedetector {

uint64_t UnsignedPart(double v) {
  // The negated comparison also catches NaN, since every comparison with NaN is false.
  if (!(v > 0)) return 0;                      // NaN, negatives, zero
  if (v >= 18446744073709551616.0) return UINT64_MAX;  // 2^64 and up, +inf
  return static_cast<uint64_t>(v);
}

std::optional<std::string> CheckThreshold(std::string_view option, double v) {
  if (std::isfinite(v) && v >= 0) return std::nullopt;
  return fmt::format("{}: {} is not a rate (a finite number, 0 or more)", option, v);
}

}  // namespace zq::agents::queryagent::ratedetector
