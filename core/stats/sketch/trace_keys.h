// Test support: the key trace the sketches' golden tests replay. Keys
// come from a fixed 64-bit LCG; every fifth key after the first five
// repeats the key three places back, so the trace has repeats at known
// places.
#pragma once

#include <cstdint>
#include <vector>

namespace zq::core::stats::sketch::testing {

inline std::vector<uint64_t> TraceKeys(int n) {
  std::vector<uint64_t> keys;
  uint64_t x = 9;
  for (int i = 0; i < n; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    keys.push_back(i % 5 != 0 || i < 5 ? x : keys[keys.size() - 3]);
  }
  return keys;
}

}  // namespace zq::core::stats::sketch::testing
