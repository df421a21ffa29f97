#include "core/stats/sketch/crc64.h"

#include <gtest/gtest.h>

namespace zq::core::stats::sketch {
namespace {

TEST(Crc64Test, KnownValuesAndContinuation) {
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64("123456789"), 0x995dc9bbdf1939faULL);
  EXPECT_EQ(Crc64Update(Crc64Update(Crc64Update(0, "app"), "="), "billing"), Crc64("app=billing"));
  EXPECT_NE(Crc64("a=b"), Crc64("a=c"));
}

}  // namespace
}  // namespace zq::core::stats::sketch
