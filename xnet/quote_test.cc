#include "xnet/quote.h"

#include <gtest/gtest.h>

namespace zq::xnet {
namespace {

// The one quoting of outside text (paths, /proc lines, tag names) in log
// lines and error texts: C escapes for the controls that have one, \xNN
// for other controls and for bytes that are not valid UTF-8, valid UTF-8
// as it is, so a line stays readable and valid UTF-8.
TEST(Quote, EscapesWhatIsNotPrintableText) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"/usr/bin/zq-dump", R"("/usr/bin/zq-dump")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\ny\r\t", R"("x\ny\r\t")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x00\x1f\x7f", 4), R"("\x01\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
      // lead byte, a byte never used.
      {"\x80", R"("\x80")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zq::xnet
