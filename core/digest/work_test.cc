// Texts that once made the digester rescan what it had already read: the
// work of one digest must stay in proportion to the text. The counts are
// checked, not the time taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/digest/engine.h"
#include "core/digest/settings.h"

namespace zq::core::digest {
namespace {

struct Digested {
  std::string digest;
  WorkCounts work;
};

Digested run(const Settings& s, std::string q, uint32_t flags = 0) {
  std::vector<Tag> tags;
  Engine e(s, &tags);
  RunResult r = e.Run(q.data(), static_cast<int32_t>(q.size()), SqlDigestFlags(flags | SqlDigestFlags::kMysql));
  return Digested{std::string(r.digest), e.Work()};
}

// n distinct names of letters (digits would digest to "?"), each between
// before and after.
std::string joined(std::string_view before, size_t n, std::string_view after) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    out += before;
    for (size_t k = i; k != 0; k /= 26) out += static_cast<char>('a' + k % 26);
    out += after;
  }
  return out;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A protect pattern is tried at every word; each try reads that word, not
// the rest of the text (".*" patterns used to read on to the end).
TEST(DigestWork, ProtectPatternReadsEachWordOnce) {
  for (const char* pattern : {".*x", "[a-z0-9_ ,]*z", "(?:.*q)?tmp_"}) {
    Settings s;
    s.SetMaxDigestLength(65000);
    ASSERT_FALSE(s.SetPreserveLiteralRegexp(pattern));
    const std::string q = "select " + repeat("Col_1, tbl_ab12, ", 3600) + "c from t";
    ASSERT_GT(q.size(), 60000u);
    Digested d = run(s, q);
    EXPECT_LE(d.work.protectBytes, static_cast<int64_t>(q.size())) << pattern;
    EXPECT_EQ(d.digest.compare(0, 28, "select col_?, tbl_?, col_?, "), 0) << pattern;
  }
}

// Each ")" costs a bounded number of steps however the groups nest or
// line up: a close tries only pairs whose end lies before their start,
// newest first, and only those whose end is preceded by the last bytes
// written, so in these texts at most the newest few pairs are tried (a
// collapse, a miss or two, the step that ends the walk): four steps per
// ")" bound them all.
TEST(DigestWork, DeepNestingClosesInConstantSteps) {
  const size_t n = 32768;
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"parentheses", repeat("(", n) + "1" + repeat(")", n)},
      {"calls", "select " + repeat("f(", n) + "x" + repeat(")", n)},
      {"in_list", "select * from t where a in " + repeat("(", n) + "b" + repeat(")", n)},
      {"group_before_nesting", "select (a) + " + repeat("(", n) + "b" + repeat(")", n)},
      {"groups_inside", "select " + repeat("(a) + (", n) + "b" + repeat(")", n)},
      {"calls_inside", "select " + repeat("f(a, (b), ", n / 2) + "c" + repeat(")", n / 2)},
      {"equal_groups_run", "select " + repeat("(a),", n) + "(a)"},
      {"equal_tuples_run", "select * from t where (a, b) in (" + repeat("(1,2),", n) + "(3,4))"},
      {"distinct_siblings", "select (a)" + joined(",(", n, ")")},
      {"one_group_between_distinct", "select (x)" + joined(",(x),(", n / 2, ")")},
      {"distinct_groups_inside", "select " + joined("(", n / 2, ") + (") + "b" + repeat(")", n / 2)},
      {"calls_holding_distinct_groups", "select " + joined("f(a, (", n / 2, "), ") + "c" + repeat(")", n / 2)},
      // A run of distinct groups written again after other text: every
      // group of the second run ends as one of the first run did.
      {"distinct_run_written_again", "select (z)" + joined(",(", n / 8, ")") + " + (y)" + joined(",(", n / 8, ")")},
      {"distinct_run_written_thrice",
       "select (z)" + joined(",(", n / 16, ")") + " + (y)" + joined(",(", n / 16, ")") + " + (x)" +
           joined(",(", n / 16, ")")},
      {"distinct_run_again_inside", "select (z)" + joined(",(", n / 8, ")") + " + f(y" + joined(",(", n / 8, ")") + ")"},
  };
  for (const auto& c : cases) {
    Digested d = run(Settings{}, c.text);
    const auto closes = std::count(c.text.begin(), c.text.end(), ')');
    EXPECT_LE(d.work.groupPairs, 4 * closes) << c.name;
    EXPECT_FALSE(d.digest.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zq::core::digest
