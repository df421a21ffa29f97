#include "core/stats/sketch/crc64.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::core::stats::sketch {
namespace {

// The checksum one bit at a time, straight from the polynomial: what the
// table-driven code must agree with for every length and alignment.
uint64_t BitwiseCrc64(std::string_view bytes) {
  uint64_t crc = ~uint64_t{0};
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xC96C5795D7870F42ULL : crc >> 1;
  }
  return ~crc;
}

TEST(Crc64Test, KnownValuesAndContinuation) {
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64("123456789"), 0x995dc9bbdf1939faULL);
  EXPECT_EQ(Crc64Update(Crc64Update(Crc64Update(0, "app"), "="), "billing"), Crc64("app=billing"));
  EXPECT_NE(Crc64("a=b"), Crc64("a=c"));
}

// Lengths on both sides of the eight-byte step, at every start offset
// within a word, and split anywhere for the continuation.
TEST(Crc64Test, AgreesWithTheBitwiseChecksumAtEveryLengthAndAlignment) {
  std::string buf;
  for (int i = 0; i < 96; ++i) buf.push_back(static_cast<char>((i * 37 + 11) & 0xff));
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len = 0; offset + len <= buf.size() && len <= 80; ++len) {
      const std::string_view s(buf.data() + offset, len);
      ASSERT_EQ(Crc64(s), BitwiseCrc64(s)) << "offset " << offset << " length " << len;
      const size_t cut = len / 3;
      ASSERT_EQ(Crc64Update(Crc64(s.substr(0, cut)), s.substr(cut)), Crc64(s)) << "cut " << cut;
    }
  }
}

}  // namespace
}  // namespace zq::core::stats::sketch
