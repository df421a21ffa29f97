/*
 * Fills n bytes from getrandom, looping over short reads and EINTR, then writes each byte as two
 * hex digits, high nibble first. With n = 0 it returns an empty string.
 */
#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace zq::core::uuid {

std::string Rand(size_t n) {
  std::vector<unsigned char> bytes(n, 0);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // Any other error, or a zero-length read, ends the loop; the unread bytes stay 0 and encode as
    // "00".
    if (r <= 0) break;  // the rest stays 0
    got += static_cast<size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace zq::core::uuid
