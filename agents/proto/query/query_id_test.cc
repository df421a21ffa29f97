#include "agents/proto/query/query_id.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zq::agents::proto::query {
namespace {

TEST(QueryID, FixedFamilies) {
  EXPECT_EQ(LoginQueryID(), 0xd56b699830e77ba5ULL);
  EXPECT_EQ(MalformedQueryID(), 0xd4b19dbe58d566caULL);
  EXPECT_EQ(UnknownPreparedStatementQueryID(), 0x4cf73f7d53fb0056ULL);
}

TEST(QueryID, KnownVectors) {
  // MD5("") = d41d8cd98f00b204..., MD5("abc") = 900150983cd24fb0...
  EXPECT_EQ(QueryID(""), 0xd41d8cd98f00b204ULL);
  EXPECT_EQ(QueryID("abc"), 0x900150983cd24fb0ULL);
  // Embedded zero bytes are part of the text.
  EXPECT_NE(QueryID(std::string("a\0b", 3)), QueryID("a"));
}

TEST(QueryID, LongTextAndThreads) {
  const std::string big(1 << 20, 'x');
  const uint64_t want = QueryID(big);
  std::vector<std::thread> ts;
  std::vector<uint64_t> got(4);
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = QueryID(big); });
  for (auto& t : ts) t.join();
  for (uint64_t g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace zq::agents::proto::query
