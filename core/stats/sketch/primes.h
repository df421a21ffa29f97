// The primes behind the sketches' row lengths: those below kPrimeTableEnd
// (the end of the range the sizes allow). Thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace zq::core::stats::sketch::lastseen {

inline constexpr uint32_t kPrimeTableEnd = 1'498'112;

// Up to n consecutive primes, the smallest at least `start`, ascending. A
// start of 2 or less begins with 2. The list stops early at the end of the
// table, so a start above 1,498,111 gives no prime.
std::vector<uint32_t> GetPrimesFrom(int64_t start, int64_t n);

}  // namespace zq::core::stats::sketch::lastseen
