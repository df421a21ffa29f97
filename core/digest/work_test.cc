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

// Each ")" costs a bounded number of steps however the groups nest: a
// close tries only pairs whose end lies before their start, newest
// first, and in these texts at most the newest few such pairs are within
// reach of the write position (a collapse, a miss, the step that ends the
// walk), so four steps per ")" bound them all.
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
