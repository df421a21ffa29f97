#include "agents/proto/query/shared_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::agents::proto::query {
namespace {

// Holds compares short texts in overlapping pieces: a byte that differs at
// any place, for every length up to beyond them, is seen, and so is a
// length that differs.
TEST(SharedText, HoldsSeesEveryByte) {
  EXPECT_TRUE(SharedText().Holds(""));
  EXPECT_FALSE(SharedText().Holds("x"));
  for (size_t n = 1; n <= 40; ++n) {
    const std::string bytes(n, 'u');
    const SharedText t(bytes);
    EXPECT_TRUE(t.Holds(bytes)) << n;
    EXPECT_FALSE(t.Holds(bytes + "u")) << n;
    EXPECT_FALSE(t.Holds(bytes.substr(1))) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string other = bytes;
      other[at] = 'v';
      EXPECT_FALSE(t.Holds(other)) << "length " << n << ", differing at " << at;
    }
  }
}

TEST(SharedText, LastingTextsShareWithoutACount) {
  static const std::string* const bytes = new std::string("query");
  const SharedText t = SharedText::Lasting(*bytes);
  const SharedText copy = t;  // NOLINT: the copy is what is tested
  EXPECT_TRUE(copy.SameBytes(t));
  EXPECT_EQ(copy.view(), "query");
  EXPECT_EQ(&copy.str(), bytes);
  EXPECT_FALSE(copy.empty());
  static const std::string* const none = new std::string;
  EXPECT_TRUE(SharedText::Lasting(*none).empty());
}

}  // namespace
}  // namespace zq::agents::proto::query
