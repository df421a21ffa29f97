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

// What OriginTagHost keeps decides ScrubOriginTag's answer: any two
// origins with the same host have the same tag (the query metrics resolve
// an origin once per host on that promise).
TEST(OriginTagTest, OriginTagHostDecidesTheTag) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"10.0.0.5:51234", "10.0.0.5"},
      {"10.0.0.5:1", "10.0.0.5"},
      {"10.0.0.5", "10.0.0.5"},
      {"Host:3306", "Host"},
      {"a :5", "a "},  // the blank is inside: it stays, and is scrubbed
      {"a::", "a"},
      {":5", ""},
      {"", std::nullopt},
      {" a:5", std::nullopt},
      {"a:5 ", std::nullopt},
      {"a\t", std::nullopt},
      {"\"10.0.0.5:51234\"", std::nullopt},
      {"'a", std::nullopt},
      {"`a:1`", std::nullopt},
      {"[fe80::1]:3306", std::nullopt},
      {"[::1]", std::nullopt},
      {"a\"", "a\""},
      {"a]:1", "a]"},
  };
  for (const Case& c : cases) {
    const auto got = OriginTagHost(c.in);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.in;
  }
  for (const Case& a : cases) {
    for (const Case& b : cases) {
      const auto ha = OriginTagHost(a.in), hb = OriginTagHost(b.in);
      if (ha && hb && *ha == *hb) {
        EXPECT_EQ(ScrubOriginTag(a.in), ScrubOriginTag(b.in)) << a.in << " / " << b.in;
      }
    }
  }
}

}  // namespace
}  // namespace zq::agents::common
