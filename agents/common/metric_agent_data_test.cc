/*
 * Table test of DecodeConninfo. Every case shares one endpoint, valid values decode field by
 * field, and each malformed value or non-conninfo type must give the all-empty result.
 */
#include "agents/common/metric_agent_data.h"

#include <gtest/gtest.h>

namespace zq::agents::common {
namespace {

TEST(DecodeConninfo, Table) {
  struct Case {
    const char* name;
    MetricAgentDataType type;
    std::string value;
    DecodedConninfo want;
  };
  const DecodedConninfo none{};
  // "six fields" fails because its trailing newline leaves one inside the fifth field. "1 " fails
  // because the space is not consumed, and 18446744073709551616 is one past the uint64 range.
  const Case cases[] = {
      {"valid", 2, "12\nbob\nshop\n1234\n5", {"12", "10.0.0.1:5000", "bob", "shop", 1234, 5}},
      {"empty user and database", 2, "7\n\n\n0\n0", {"7", "10.0.0.1:5000", "", "", 0, 0}},
      {"max query id", 2, "1\nu\nd\n18446744073709551615\n1",
       {"1", "10.0.0.1:5000", "u", "d", 18446744073709551615ull, 1}},
      {"four fields", 2, "12\nbob\nshop\n1234", none},
      {"six fields", 2, "12\nbob\nshop\n1234\n5\n", none},
      {"empty connection id", 2, "\nbob\nshop\n1234\n5", none},
      {"negative running time", 2, "12\nbob\nshop\n1234\n-1", none},
      {"non-numeric query id", 2, "12\nbob\nshop\nabc\n5", none},
      {"negative query id", 2, "12\nbob\nshop\n-4\n5", none},
      {"query id overflows", 2, "12\nbob\nshop\n18446744073709551616\n5", none},
      {"empty running time", 2, "12\nbob\nshop\n1\n", none},
      {"trailing garbage", 2, "12\nbob\nshop\n1 \n5", none},
      {"server variable", 1, "12\nbob\nshop\n1234\n5", none},
      {"type zero", 0, "12\nbob\nshop\n1234\n5", none},
  };
  for (const auto& c : cases) {
    // The braces follow MetricAgentData's member order: Type, Name, Value.
    MetricAgentData d{c.type, "10.0.0.1:5000", c.value};
    EXPECT_EQ(DecodeConninfo(d), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zq::agents::common
