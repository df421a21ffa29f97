#include "agents/proto/query/query_id.h"

#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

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

// The id straight from MD5, for comparing with what QueryID remembers.
uint64_t Md5Id(const std::string& s) {
  unsigned char out[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | out[i];
  return id;
}

// Ids are remembered per thread; a remembered slot must never answer for
// another text: texts that differ only in the middle (table numbers), in
// their last byte, or in length, texts around the longest one kept, and
// more texts than there are slots, asked for again in another order.
TEST(QueryID, RememberedIdsAreTheTextsOwn) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("select c from sbtest" + std::to_string(i) + " where id = ?");
  for (size_t n = 1; n <= 130; ++n) {
    texts.push_back(std::string(n, 'a'));
    texts.push_back(std::string(n - 1, 'a') + 'b');
  }
  texts.push_back(std::string("a\0b", 3));
  texts.push_back(std::string("a\0c", 3));
  for (int round = 0; round < 3; ++round) {
    for (size_t k = 0; k < texts.size(); ++k) {
      const std::string& t = texts[round == 1 ? texts.size() - 1 - k : (k * 7 + round) % texts.size()];
      ASSERT_EQ(QueryID(t), Md5Id(t)) << "round " << round << ": " << t;
      ASSERT_EQ(QueryID(t), Md5Id(t)) << "again, round " << round << ": " << t;
    }
  }
}

}  // namespace
}  // namespace zq::agents::proto::query
