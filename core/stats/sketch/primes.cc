#include "core/stats/sketch/primes.h"

#include <cstddef>
#include <vector>

namespace zq::core::stats::sketch::lastseen {

namespace {

// REQUIRES: x odd, 3 <= x < kPrimeTableEnd. A sketch asks for seven
// consecutive primes, so a few dozen candidates are tried: trial division
// (below 1,224 for the whole range) costs far less than sieving the range,
// which every start of the agent used to pay (about 14 M instructions).
bool IsOddPrime(uint32_t x) {
  for (uint32_t d = 3; d * d <= x; d += 2) {
    if (x % d == 0) return false;
  }
  return true;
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
  for (int64_t x = start; x < kPrimeTableEnd && static_cast<int64_t>(out.size()) < n; x += 2) {
    if (IsOddPrime(static_cast<uint32_t>(x))) out.push_back(static_cast<uint32_t>(x));
  }
  return out;
}

}  // namespace zq::core::stats::sketch::lastseen
