#include "agents/common/origin_tag.h"

#include <gtest/gtest.h>

namespace zq::agents::common {
namespace {

TEST(OriginTagTest, ScrubOriginTag) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"10.0.0.5:51234\"", "10_0_0_5"},
      {"[fe80::1]:3306", "fe80_1"},
      {"[::1]", "1"},
      {"", ""},
      {"   ", ""},
      {"\"\"", ""},
      {" ' `db-host.local:3306` ' ", "db_host_local"},
      {"\"abc'", "abc_"},  // unmatched quotes stay and are scrubbed
      {"\"", ""},
      {"[fe80::2", "fe80"},  // no closing bracket: cut at the first ':'
      {"Host", "host"},
      {"\t10.1.2.3\n", "10_1_2_3"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubOriginTag(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zq::agents::common
