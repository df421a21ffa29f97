#include "core/digest/digest.h"

#include <cstring>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/digest/engine.h"
#include "core/digest/settings.h"

namespace zq::core::digest {
namespace {

// Bytes above 126 become blanks. Eight bytes at a time: adding 1 to every
// byte sets the high bit of 0x7F, and bytes from 0x80 have it already (a
// carry only leaves a byte that is flagged itself).
// A tail shorter than eight is checked as the last eight bytes, which
// overlap the ones before it.
void blankHighBytes(uint8_t* p, size_t n) {
#if defined(__SSE2__)
  // Sixteen at a time where the vector unit has them (every x86-64): the
  // same test, bytewise, with the sign bit read out of each byte at once.
  // A statement is a few dozen bytes, so the blocks, not the rare byte to
  // blank, are the cost.
  if (n >= 16) {
    const __m128i one = _mm_set1_epi8(1);
    const auto blank16 = [p, one](size_t i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (_mm_movemask_epi8(_mm_or_si128(_mm_add_epi8(x, one), x)) == 0) return;
      for (size_t k = i; k < i + 16; ++k) {
        if (p[k] > 126) p[k] = ' ';
      }
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) blank16(i);
    if (i < n) blank16(n - 16);
    return;
  }
#endif
  const auto blank8 = [p](size_t i) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    if ((((x + 0x0101010101010101ULL) | x) & 0x8080808080808080ULL) == 0) return;
    for (size_t k = i; k < i + 8; ++k) {
      if (p[k] > 126) p[k] = ' ';
    }
  };
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] > 126) p[i] = ' ';
    }
    return;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) blank8(i);
  if (i < n) blank8(n - 8);
}

}  // namespace

DigestResult Digest(const Settings& settings, std::span<char> query, SqlDigestFlags flags,
                    std::string_view delimiters, std::string* commentText, const TagPolicySource* tagPolicy) {
  blankHighBytes(reinterpret_cast<uint8_t*>(query.data()), query.size());
  if (commentText) commentText->clear();
  DigestResult out;
  // Views beyond the longest possible scan plus look-ahead are never read.
  const size_t cap = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  const auto n = static_cast<int32_t>(query.size() < cap ? query.size() : cap);
  Engine engine(settings, &out.tags, delimiters, tagPolicy);
  RunResult r = engine.Run(query.data(), n, flags);
  out.digest = r.digest;
  out.verb = r.verb;
  out.truncated = r.truncated;
  return out;
}

}  // namespace zq::core::digest
