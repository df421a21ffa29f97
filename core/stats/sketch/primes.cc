#include "core/stats/sketch/primes.h"

#include <cstddef>
#include <vector>

namespace zq::core::stats::sketch::lastseen {

namespace {

// One flag per odd number below the end: composite[k] for 2k + 1.
const std::vector<bool>& Composite() {
  static const std::vector<bool> table = [] {
    std::vector<bool> c(kPrimeTableEnd / 2, false);
    c[0] = true;  // 1
    for (uint64_t p = 3; p * p < kPrimeTableEnd; p += 2) {
      if (c[p / 2]) continue;
      for (uint64_t m = p * p; m < kPrimeTableEnd; m += 2 * p) c[m / 2] = true;
    }
    return c;
  }();
  return table;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(int64_t start, int64_t n) {
  std::vector<uint32_t> out;
  if (n <= 0) return out;
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  if (start % 2 == 0) ++start;
  const auto& composite = Composite();
  for (int64_t x = start; x < kPrimeTableEnd && static_cast<int64_t>(out.size()) < n; x += 2) {
    if (!composite[static_cast<size_t>(x / 2)]) out.push_back(static_cast<uint32_t>(x));
  }
  return out;
}

}  // namespace zq::core::stats::sketch::lastseen
