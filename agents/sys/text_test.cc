/*
 * Tests the text helpers: empty pieces in Split, multi-character separators, whitespace runs in
 * Fields, trimming, lowercasing and the two digit checks.
 */
#include "agents/sys/text.h"

#include <gtest/gtest.h>

namespace zq::agents::sys {
namespace {

using V = std::vector<std::string_view>;

TEST(Text, SplitKeepsEmptyPieces) {
  EXPECT_EQ(Split("a,,b", ","), (V{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  // A two-character separator: each piece after it keeps its ")".
  EXPECT_EQ(Split("x@(1)@(2)", "@("), (V{"x", "1)", "2)"}));
  EXPECT_EQ(Split("a,", ","), (V{"a", ""}));
}

TEST(Text, FieldsTrimAndCase) {
  // A mix of blanks and a tab counts as one separator, and trailing blanks add no field.
  EXPECT_EQ(Fields("  0: 0100007F:0CEA \t 0A "), (V{"0:", "0100007F:0CEA", "0A"}));
  EXPECT_TRUE(Fields("   ").empty());
  EXPECT_EQ(TrimSpace(" \tab c\n"), "ab c");
  EXPECT_EQ(ToLower("AbC-1"), "abc-1");
  EXPECT_TRUE(IsHexDigits("0aF9"));
  EXPECT_FALSE(IsHexDigits("0g"));
  EXPECT_TRUE(IsDecimalDigits("0123"));
  EXPECT_FALSE(IsDecimalDigits(""));
  // A sign is not a digit.
  EXPECT_FALSE(IsDecimalDigits("+1"));
}

}  // namespace
}  // namespace zq::agents::sys
