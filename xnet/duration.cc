/*
 * Writes a nanosecond count with the largest fitting unit: ns below 1µs, µs below 1ms, ms below
 * 1s, and otherwise hours, minutes and seconds with a trimmed fraction.
 */
#include "xnet/duration.h"

#include <cstdint>

namespace zq::xnet {
namespace {

// "whole[.fraction]" with the fraction's trailing zeros dropped.
std::string Fixed(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::string frac = std::to_string(v % scale);
  // Left-pads the remainder: Fixed(1005, 3) gives "1.005", Fixed(1500, 3) gives "1.5".
  frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating in unsigned arithmetic keeps the most negative count from overflowing.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1'000'000) return sign + Fixed(u, 3) + "µs";
  if (u < 1'000'000'000) return sign + Fixed(u, 6) + "ms";
  uint64_t secs = u / 1'000'000'000, frac = u % 1'000'000'000;
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written whenever hours are, so 3600s gives "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // 90.5s: h 0, m 1, s 30, giving "1m30.5s".
  return out + Fixed(s * 1'000'000'000 + frac, 9) + "s";
}

}  // namespace zq::xnet
