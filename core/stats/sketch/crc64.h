// CRC-64 with the ECMA-182 polynomial in its reflected form, initial value
// and final complement all ones (the form also known as CRC-64/XZ; check
// value of "123456789": 0x995dc9bbdf1939fa). The key of byte strings in the
// sketches and of tag pairs.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq::core::stats::sketch {

// Continues a checksum: Crc64Update(Crc64Update(0, a), b) == Crc64(a + b).
uint64_t Crc64Update(uint64_t crc, std::string_view bytes);

inline uint64_t Crc64(std::string_view bytes) { return Crc64Update(0, bytes); }

}  // namespace zq::core::stats::sketch
