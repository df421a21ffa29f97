// A statement after ";" reads the unread rest as if it had been moved
// down over the gap the previous statement left, with blanks at the end.
// The digester moves the rest for real only when an insert pattern needs
// the buffer as it stands; otherwise the gap is kept and its blanks are
// virtual. Both must give the same digests: the moving form is the model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest/flags.h"
#include "core/digest/testing.h"

namespace zq::core::digest {
namespace {

using testing::Config;
using F = SqlDigestFlags;

TEST(StatementGap, VirtualGapMatchesMovedRest) {
  const std::vector<std::string> queries = {
      "select /* c */ 1; select `abc",
      "select /* long comment here */ 1;/*!50001 */",
      "select /* c */ 1; select 'abc",
      "select /* c */ 1; select 1 -- x",
      "select /* cccc */ 1; select a from t where x = 1 # tail",
      "select /* c1 */ 1; select /* c2 */ 2; select /* c3 */ 3;select `q",
      "SELECT   a   FROM   t ;   SELECT   b   FROM   u ;   SELECT   `C",
      "select /* a=1 */ 1; select (select /* b=2 */ 2) x; select 3",
      "select /**/ 1; select f(1), f(2), f(3); select x in (1, 2)",
      "select /**/ 1; select Col_1 from T2 where a in ('x', 'y') and b = -1;",
      "select /**/ 1; select tmp_x from t; select `",
      "select /**/1;\n\nselect 2",
  };
  const uint32_t flagSets[] = {0,
                               F::kStripSelectColumns,
                               F::kStripSelectTablesAlways,
                               F::kStripWhereAlways,
                               F::kStripCaseAlways,
                               F::kAnsiQuotes};
  for (const auto& q : queries) {
    for (uint32_t flags : flagSets) {
      for (int64_t limit : {int64_t{2147483583}, int64_t{30}, int64_t{20}}) {
        for (bool trig : {false, true}) {
          Config fast;
          fast.maxLength = limit;
          fast.pfx = {"tmp_"};
          if (trig) {
            fast.triggers = {"select", "t "};
            fast.triggerFlags = 0x40000000;  // a bit without effect
          }
          Config moved = fast;
          moved.insertRe = "never_matches_this";
          auto a = testing::Run(fast, flags, q);
          auto b = testing::Run(moved, flags, q);
          EXPECT_EQ(a.digest, b.digest) << q << " flags " << flags << " limit " << limit << " trig " << trig;
          EXPECT_EQ(a.tags, b.tags) << q;
          EXPECT_EQ(a.truncated, b.truncated) << q;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zq::core::digest
