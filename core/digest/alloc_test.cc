// Digesting a statement without tags must not touch the heap: the whole
// hot path works in the caller's buffer and on the stack. A counting
// global operator new proves it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"
#include "tests/alloccount/alloc_count.h"

namespace zq::core::digest {
namespace {

TEST(DigestAllocations, NoneForTaglessStatements) {
  const Settings settings;
  const std::vector<std::string> queries = {
      "SELECT c FROM sbtest1 WHERE id = 4711",
      "SELECT c FROM sbtest3 WHERE id BETWEEN 100 AND 199 ORDER BY c",
      "SELECT DISTINCT c FROM sbtest2 WHERE id BETWEEN 5 AND 104 ORDER BY c",
      "UPDATE sbtest7 SET k = k + 1 WHERE id = 5003",
      "UPDATE sbtest1 SET c = '83868641912-28773972837-60736120486' WHERE id = 4999",
      "DELETE FROM sbtest9 WHERE id = 42",
      "INSERT INTO sbtest4 (id, k, c, pad) VALUES (5005, 4993, '0123-4567', 'abcd')",
      "select a from t where b in (1, 2, 3) and c in (select d from u where e = 'x')",
      "select f(1), f(2), f(3) from t1; select 2; /* plain comment */ select `Col_1` from `db`.`t_2023`",
      "SELECT SUM(k) FROM sbtest5 WHERE id BETWEEN 1 AND 100 -- note\n",
      "((((select 1))))",
  };
  std::vector<std::string> bufs = queries;
  const long before = tests::alloccount::Allocations();
  for (auto& b : bufs) {
    auto r = mysql::CustomDigest(settings, std::span<char>(b.data(), b.size()), SqlDigestFlags());
    EXPECT_TRUE(r.tags.empty());
  }
  EXPECT_EQ(tests::alloccount::Allocations() - before, 0);
}

}  // namespace
}  // namespace zq::core::digest
