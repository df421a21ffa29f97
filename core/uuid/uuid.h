// Random identifiers from the kernel's cryptographic source.
#pragma once

#include <cstddef>
#include <string>

namespace zq::core::uuid {

// 2n lower-case hexadecimal characters of n random bytes (high half of
// each byte first). Bytes the source could not supply stay 0.
std::string Rand(size_t n = 16);

}  // namespace zq::core::uuid
