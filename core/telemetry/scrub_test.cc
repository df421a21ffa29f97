#include "core/telemetry/scrub.h"

#include <gtest/gtest.h>

namespace zq::core::telemetry {
namespace {

TEST(ScrubMetricNameComponent, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"My-DB.Prod", "my_db_prod"}, {"__x__", "x_"},         {"\xc3\x9c" "n" "\xc3\xaf" "code", "n_code"},
      {"a?b", "a?b"},               {"", ""},                 {"...", ""},
      {"127.0.0.1:3306", "127_0_0_1_3306"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zq::core::telemetry
