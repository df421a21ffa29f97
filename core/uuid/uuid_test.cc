#include "core/uuid/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace zq::core::uuid {
namespace {

TEST(UuidTest, LengthAndAlphabet) {
  for (size_t n : {0u, 1u, 16u, 300u}) {
    std::string s = n == 16 ? Rand() : Rand(n);
    EXPECT_EQ(s.size(), 2 * n);
    EXPECT_THAT(s, ::testing::MatchesRegex("[0-9a-f]*"));
  }
}

TEST(UuidTest, DrawsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Rand());
  EXPECT_EQ(seen.size(), 100u);
}

// Every hex digit position varies: catches a half of the byte written twice
// or a byte left 0.
TEST(UuidTest, EveryDigitVaries) {
  std::string first = Rand(8);
  std::vector<bool> varied(first.size(), false);
  for (int i = 0; i < 200; ++i) {
    std::string s = Rand(8);
    for (size_t j = 0; j < s.size(); ++j) varied[j] = varied[j] || s[j] != first[j];
  }
  for (size_t j = 0; j < varied.size(); ++j) EXPECT_TRUE(varied[j]) << j;
}

}  // namespace
}  // namespace zq::core::uuid
