// The shape of a text decides its digest: every text a key accepts
// digests like every other text of its shape, under every settings value
// and flag word the key is allowed with; texts where the digits do change
// the digest are refused.
#include "core/digest/shape_key.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/digest/mysql/custom_digest.h"

namespace zq::core::digest {
namespace {

std::string keyOf(std::string_view text) {
  ShapeKey k;
  if (!MakeShapeKey(text, &k)) return "<refused>";
  return std::string(k.text, k.len);
}

TEST(ShapeKey, KeysAndRefusals) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {
      {"SELECT c FROM sbtest7 WHERE id=5012", "SELECT c FROM sbtest0 WHERE id=0"},
      {"SELECT SUM(k) FROM sbtest12 WHERE id BETWEEN 1 AND 100", "SELECT SUM(k) FROM sbtest0 WHERE id BETWEEN 0 AND 0"},
      {"BEGIN", "BEGIN"},
      {"select\t*\nfrom t\r\nwhere x >= 10 , y<>2", "select\t*\nfrom t\r\nwhere x >= 0 , y<>0"},
      {"SELECT 12345678901234567890 FROM t_x", "SELECT 0 FROM t_x"},
      {"insert into g(a) select 1", "insert into g(a) select 0"},  // "(" not before a sub-query
      // A number after a hex letter or "_" may join a hex literal.
      {"SELECT id1 FROM t", "<refused>"},
      {"SELECT a_1 FROM t", "<refused>"},
      {"SELECT F2 FROM t", "<refused>"},
      // A word byte after a number: hex, binary, exponent or a word.
      {"SELECT 0x1F", "<refused>"},
      {"SELECT 0b101", "<refused>"},
      {"SELECT 1e5", "<refused>"},
      {"SELECT 5_a", "<refused>"},
      {"SELECT t1x FROM t", "<refused>"},
      // Lists and sub-queries read their contents by other rules.
      {"SELECT c FROM t WHERE id IN (1, 2)", "<refused>"},
      {"SELECT c FROM t WHERE id in(1)", "<refused>"},
      {"INSERT INTO t VALUES (1)", "<refused>"},
      {"INSERT INTO t VALUE(1)", "<refused>"},
      {"SELECT FIELD (a, 1)", "<refused>"},
      {"SELECT c FROM (SELECT 1) x", "<refused>"},
      {"SELECT c FROM ( select 1) x", "<refused>"},
      // Bytes of other rules.
      {"SELECT 'a'", "<refused>"},
      {"SELECT \"a\"", "<refused>"},
      {"SELECT `a`", "<refused>"},
      {"SELECT 1.5", "<refused>"},
      {"SELECT -1", "<refused>"},
      {"SELECT 1 + 2", "<refused>"},
      {"SELECT 1 /* a */", "<refused>"},
      {"SELECT 1 -- a", "<refused>"},
      {"SELECT 1 # a", "<refused>"},
      {"SELECT 1; SELECT 2", "<refused>"},
      {"SELECT @a", "<refused>"},
      {"SELECT ?", "<refused>"},
      {"SELECT $1", "<refused>"},
      {"SELECT t.c FROM t", "<refused>"},
      {"SELECT \x01", "<refused>"},
      {"SELECT \xC3\xA9", "<refused>"},
      {"", "<refused>"},
  };
  for (const Case& c : cases) EXPECT_EQ(keyOf(c.text), c.key) << c.text;

  const std::string longest(kShapeKeyMax, 'a');
  EXPECT_EQ(keyOf(longest), longest);
  EXPECT_EQ(keyOf(longest + "a"), "<refused>");
  // Digit runs shorten the key; the text's own length is the limit.
  EXPECT_EQ(keyOf(std::string(kShapeKeyMax + 1, '7')), "<refused>");
}

TEST(ShapeKey, SettingsWhereTheShapeDecides) {
  EXPECT_TRUE(ShapeDecides(Settings{}));
  struct Case {
    const char* name;
    void (*set)(Settings&);
    bool decides;
  } cases[] = {
      {"prefixes", [](Settings& s) { s.SetPfxCollapse({"sb", "tmp_"}); }, true},
      {"stop words", [](Settings& s) { s.SetStopwords({"order"}); }, true},
      {"scan limit of a longest key", [](Settings& s) { s.SetMaxDigestLength(kShapeKeyMax); }, true},
      {"a prefix with a digit", [](Settings& s) { s.SetPfxCollapse({"sb", "t1"}); }, false},
      {"a shorter scan limit", [](Settings& s) { s.SetMaxDigestLength(kShapeKeyMax - 1); }, false},
      {"all literals kept", [](Settings& s) { ASSERT_FALSE(s.SetPreserveLiteralRegexp("*")); }, false},
      {"a literal pattern", [](Settings& s) { ASSERT_FALSE(s.SetPreserveLiteralRegexp("^1")); }, false},
      {"a column pattern", [](Settings& s) { ASSERT_FALSE(s.SetColumnStripRegexp("x", {"select"})); }, false},
      {"a tables pattern", [](Settings& s) { ASSERT_FALSE(s.SetTablesStripRegexp("x")); }, false},
      {"a where pattern", [](Settings& s) { ASSERT_FALSE(s.SetWhereClauseStripRegexp("x")); }, false},
      {"a trigger", [](Settings& s) { s.SetDigestFlagTriggers(SqlDigestFlags(SqlDigestFlags::kSpareHex), {"id 1"}); },
       false},
  };
  for (const Case& c : cases) {
    Settings s;
    c.set(s);
    EXPECT_EQ(ShapeDecides(s), c.decides) << c.name;
  }
  EXPECT_TRUE(ShapeDecides(SqlDigestFlags(SqlDigestFlags::kSpareHex | SqlDigestFlags::kAnsiQuotes)));
  EXPECT_FALSE(ShapeDecides(SqlDigestFlags(SqlDigestFlags::kStripWhereAlways)));
  EXPECT_FALSE(ShapeDecides(SqlDigestFlags(SqlDigestFlags::kStripCaseAlways)));
}

// What a digest gives, as one line that a failed comparison prints.
std::string digestOf(const Settings& s, std::string text, uint32_t flags) {
  DigestResult r = mysql::CustomDigest(s, std::span<char>(text.data(), text.size()), SqlDigestFlags(flags));
  return std::string(r.digest) + " | verb " + std::string(r.verb) + (r.truncated ? " | truncated" : "") +
         " | tags " + std::to_string(r.tags.size());
}

// Each digit run of text replaced by a run of 1 to 6 random digits.
std::string otherDigits(std::string_view text, std::mt19937& rng) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      out += text[i++];
      continue;
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) out += static_cast<char>('0' + rng() % 10);
  }
  return out;
}

// Random texts of the pieces the digest rules care about (keywords, NULL
// and friends, list and sub-query openers, hex letters, "_", digits
// joined to words or alone, operators, blanks); those the key accepts
// must digest alike with any digits.
TEST(ShapeKey, TextsOfOneShapeDigestAlike) {
  static const char* const kPieces[] = {
      "SELECT", "select", "c", "FROM", "sbtest", "WHERE", "id", "=", "BETWEEN", "AND", "ORDER BY", "DISTINCT", "SUM(",
      ")", "(", "*", ",", "<", ">", "<=", "<>", "in", "IN (", "values", "VALUE(", "field(", "NULL", "null", "= NULL",
      "IS NULL", "is not null", "TRUE", "false", "x", "b", "N", "a", "f", "g", "_", "tmp_", "sb", "t_", "e", "E",
      "0", "1", "7", "42", "0x", "0b", "1e", "12", " ", " ", " ", "  ", "\t", "\n", "(select", "( SELECT", "limit",
      "USE", "use", "SET", "order", "count(*)", "group", "having", "k", "zz9", "ab1", "q1", "Z0"};
  constexpr size_t kPieceCount = sizeof(kPieces) / sizeof(kPieces[0]);
  struct Run {
    const char* name;
    void (*set)(Settings&);
    uint32_t flags;
  } runs[] = {
      {"defaults", [](Settings&) {}, 0},
      {"spare hex", [](Settings&) {}, SqlDigestFlags::kSpareHex},
      {"ansi quotes, tag names", [](Settings&) {}, SqlDigestFlags::kAnsiQuotes | SqlDigestFlags::kDigestTagNames},
      {"prefixes", [](Settings& s) { s.SetPfxCollapse({"sb", "tmp_", "t_", "q"}); }, 0},
      {"stop words", [](Settings& s) { s.SetStopwords({"order", "limit"}); }, 0},
      {"scan limit", [](Settings& s) { s.SetMaxDigestLength(kShapeKeyMax); }, SqlDigestFlags::kSpareHex},
  };
  std::mt19937 rng(20261218);
  size_t accepted = 0;
  for (int t = 0; t < 6000; ++t) {
    std::string text;
    const int pieces = 1 + static_cast<int>(rng() % 14);
    for (int p = 0; p < pieces; ++p) {
      text += kPieces[rng() % kPieceCount];
      if (rng() % 3 != 0) text += ' ';
    }
    ShapeKey key;
    if (!MakeShapeKey(text, &key)) continue;
    ++accepted;
    const std::string shape(key.text, key.len);
    for (int v = 0; v < 3; ++v) {
      const std::string other = otherDigits(text, rng);
      ShapeKey otherKey;
      if (!MakeShapeKey(other, &otherKey)) continue;  // longer than a key holds
      ASSERT_EQ(std::string(otherKey.text, otherKey.len), shape) << text << " / " << other;
      ASSERT_EQ(otherKey.hash, key.hash) << text << " / " << other;
      for (const Run& run : runs) {
        Settings s;
        run.set(s);
        ASSERT_TRUE(ShapeDecides(s)) << run.name;
        ASSERT_EQ(digestOf(s, text, run.flags), digestOf(s, other, run.flags))
            << run.name << ": \"" << text << "\" / \"" << other << "\"";
      }
    }
  }
  // Enough texts were accepted for the comparison to mean something.
  EXPECT_GT(accepted, 1500u);
}

}  // namespace
}  // namespace zq::core::digest
