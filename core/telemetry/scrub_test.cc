/*
 * Table tests for both scrubbers; each failing case prints its input.
 */
#include "core/telemetry/scrub.h"

#include <gtest/gtest.h>

namespace zq::core::telemetry {
namespace {

// In "Ünïcode" both bytes of Ü are dropped as a leading run and the two bytes of ï fold into one
// '_'. The NUL case passes an explicit length because the C-string constructor would stop at the
// NUL.
TEST(ScrubTest, ScrubMetricNameComponent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My-DB.Prod", "my_db_prod"},
      {"__x__", "x_"},
      {"Ünïcode", "n_code"},  // two-byte letters
      {"a?b", "a?b"},
      {"", ""},
      {"...", ""},
      {"eth0", "eth0"},
      {"A B  C", "a_b_c"},
      {"x_y", "x_y"},
      {std::string("a\0b", 3), "a_b"},
      {"ZZ9", "zz9"},
      {"127.0.0.1:3306", "127_0_0_1_3306"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

// A '.' between digits splits them into two runs, so "1.5" keeps both marks.
TEST(ScrubTest, DigestNumbers) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"db12_shard007", "db?_shard?"}, {"", ""}, {"123", "?"}, {"a1b2c", "a?b?c"},
      {"none", "none"},                {"1.5", "?.?"},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zq::core::telemetry
