// Copying a few bytes without a call to memcpy.
//
// Contract: CopyShort copies n bytes (n <= 16) from s to d, which do not
// overlap: two overlapping moves of a fixed size cover 4 to 16 bytes, three
// single stores 1 to 3. Names and words of statements are mostly that
// short, and a library call per piece costs more than the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zq::core::bytes {

inline constexpr size_t kShortCopyMax = 16;

// REQUIRES: n <= kShortCopyMax.
[[gnu::always_inline]] inline void CopyShort(char* d, const char* s, size_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, sizeof a);
    std::memcpy(&b, s + n - sizeof b, sizeof b);
    std::memcpy(d, &a, sizeof a);
    std::memcpy(d + n - sizeof b, &b, sizeof b);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, sizeof a);
    std::memcpy(&b, s + n - sizeof b, sizeof b);
    std::memcpy(d, &a, sizeof a);
    std::memcpy(d + n - sizeof b, &b, sizeof b);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

}  // namespace zq::core::bytes
