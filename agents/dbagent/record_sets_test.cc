#include "agents/dbagent/record_sets.h"

#include <gtest/gtest.h>

#include <string>

#include "absl/container/flat_hash_set.h"

namespace zq::agents::dbagent {
namespace {

// Every byte of a key, at every length a fold key has, reaches its hash:
// keys that differ in one byte (or only in length) hash apart.
TEST(FoldKeyHash, EveryByteCounts) {
  const FoldKeyHash hash;
  absl::flat_hash_set<size_t> seen;
  size_t keys = 0;
  for (size_t len = 0; len <= 80; ++len) {
    const std::string base(len, 'k');
    EXPECT_EQ(hash(base), hash(std::string_view(base))) << len;
    seen.insert(hash(base));
    ++keys;
    for (size_t at = 0; at < len; ++at) {
      for (const char c : {'\0', 'j', 'l', '\xff'}) {
        std::string k = base;
        k[at] = c;
        seen.insert(hash(k));
        ++keys;
      }
    }
  }
  EXPECT_EQ(seen.size(), keys);
}

}  // namespace
}  // namespace zq::agents::dbagent
