/*
 * Checks that Quote wraps text in double quotes and escapes quotes, backslashes, newline, tab and
 * other control bytes, even for empty text.
 */
#include "agents/sys/quote.h"

#include <gtest/gtest.h>

namespace zq::agents::sys {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(Quote("/usr/bin/zq-dump"), "\"/usr/bin/zq-dump\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("x\ny\t\x01"), "\"x\\ny\\t\\x01\"");
  EXPECT_EQ(Quote(""), "\"\"");
}

}  // namespace
}  // namespace zq::agents::sys
