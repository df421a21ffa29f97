/*
 * Unit tests for the Settings setters, flag names, tag delimiters, trigger folding and the tag
 * policy source. The fixture gives each TEST_F a fresh default Settings and TagPolicySource, while
 * each plain TEST builds its own values. One test runs real digests to check that setting the
 * collapse prefixes again takes effect.
 */
#include "core/digest/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "core/digest/delimiters.h"
#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "core/digest/tag_policy.h"

namespace zq::core::digest {
namespace {

using F = SqlDigestFlags;

class SettingsTest : public ::testing::Test {
 protected:
  Settings s;
  TagPolicySource tags;
};

TEST(FlagsTest, StringListsNamedBitsInFixedOrder) {
  EXPECT_EQ(SqlDigestFlags(0).String(), "");
  EXPECT_EQ(SqlDigestFlags(F::kMysql | F::kStripSelectColumns).String(), "mysql | strip_select_columns");
  // Bits that String() has no name for print nothing.
  EXPECT_EQ(SqlDigestFlags(F::kStripWhereAlways | F::kDigestTagNames | F::kDigestTagValues).String(), "");
  EXPECT_EQ(SqlDigestFlags(F::kStripCaseAlways | F::kMssql | F::kSpareHex | F::kTruncateMultiStmt).String(),
            "mssql | strip_case_always | truncate_multi_stmt | spare_hex");
  EXPECT_EQ(SqlDigestFlags(F::kStripInsertColumns | F::kStripUpdateColumns | F::kStripSelectColumnsOnTruncate).String(),
            "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns");
}

TEST_F(SettingsTest, ColumnStripRegexpVerbs) {
  EXPECT_FALSE(s.SetColumnStripRegexp(""));
  for (const auto& re : s.columnStripRegexp) EXPECT_EQ(re, nullptr);

  // The bad verb comes second. insert was already set when the error returned, and select never
  // was.
  auto err = s.SetColumnStripRegexp("x", {"insert", "delete"});
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "unsupported verb: delete");
  EXPECT_NE(s.columnStripRegexp[kVerbInsert], nullptr);
  EXPECT_EQ(s.columnStripRegexp[kVerbSelect], nullptr);

  // Verb names are case-sensitive.
  err = s.SetColumnStripRegexp("x", {"Select"});
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "unsupported verb: Select");

  // A compile error clears that verb's pattern.
  err = s.SetColumnStripRegexp("(", {"insert"});
  ASSERT_TRUE(err);
  EXPECT_EQ(s.columnStripRegexp[kVerbInsert], nullptr);

  // With no verbs given, all three verbs get the pattern.
  EXPECT_FALSE(s.SetColumnStripRegexp("y"));
  for (const auto& re : s.columnStripRegexp) EXPECT_NE(re, nullptr);
}

TEST_F(SettingsTest, PreserveLiteralRegexp) {
  EXPECT_FALSE(s.SetPreserveLiteralRegexp("*"));
  EXPECT_TRUE(s.preserveAllLiterals);
  EXPECT_EQ(s.preserveLiteralRegexp, nullptr);
  EXPECT_FALSE(s.SetPreserveLiteralRegexp("ab"));
  EXPECT_FALSE(s.preserveAllLiterals);
  EXPECT_NE(s.preserveLiteralRegexp, nullptr);
  EXPECT_TRUE(s.SetPreserveLiteralRegexp("a("));
  EXPECT_EQ(s.preserveLiteralRegexp, nullptr);
}

TEST_F(SettingsTest, TablesAndWherePatternsKeepOldOnError) {
  EXPECT_FALSE(s.SetTablesStripRegexp("t"));
  const RE2* before = s.tablesStripRegexp.get();
  // A bad pattern leaves the pointer on the same object as before.
  EXPECT_TRUE(s.SetTablesStripRegexp("[")); 
  EXPECT_EQ(s.tablesStripRegexp.get(), before);
  EXPECT_FALSE(s.SetWhereClauseStripRegexp("w"));
  // An unfinished named group also fails, and the earlier where pattern stays.
  EXPECT_TRUE(s.SetWhereClauseStripRegexp("(?P<"));
  EXPECT_NE(s.whereClauseStripRegexp, nullptr);
}

TEST_F(SettingsTest, DigestFlagTriggersAreFolded) {
  // Each whitespace run folds to one blank, with the leading and trailing blanks kept. The empty
  // text is dropped.
  s.SetDigestFlagTriggers(SqlDigestFlags(F::kStripSelectTablesAlways), {"  FROM\t Big_Table  ", ""});
  ASSERT_EQ(s.digestFlagTriggers.size(), 1u);
  EXPECT_EQ(s.digestFlagTriggers[0], " from big_table ");
  EXPECT_EQ(s.triggerFlags.bits, F::kStripSelectTablesAlways);

  // Zero flags clears the triggers even when a text is given.
  s.SetDigestFlagTriggers(SqlDigestFlags(0), {"from t"});
  EXPECT_TRUE(s.digestFlagTriggers.empty());
  EXPECT_EQ(s.triggerFlags.bits, 0u);

  // With only empty texts nothing is kept, so triggerFlags stays zero although flags were given.
  s.SetDigestFlagTriggers(SqlDigestFlags(F::kStripSelectColumns), {""});
  EXPECT_TRUE(s.digestFlagTriggers.empty());
  EXPECT_EQ(s.triggerFlags.bits, 0u);
}

// The digests read which bytes may start a collapse prefix from the
// settings: setting the prefixes again must replace them whole, or a new
// prefix would be skipped (and an old one still tried).
TEST_F(SettingsTest, PfxCollapseSetAgainReplacesThePrefixes) {
  // Digest rewrites text in place and returns its digest as a view of that buffer. The view is
  // copied into a string before text goes out of scope.
  const auto digestOf = [this](std::string text) {
    return std::string(Digest(s, text, SqlDigestFlags(F::kMysql)).digest);
  };
  const std::string q = "SELECT xyzab, Qrs, tmp_a, xy FROM t";
  s.SetPfxCollapse({"tmp_"});
  EXPECT_EQ(digestOf(q), "select xyzab, qrs, tmp_?, xy from t");
  // The empty entry is dropped. "xyz" turns xyzab into "xyz?", and "q" turns Qrs into "q?" with
  // the prefix as written. "tmp_" no longer applies.
  s.SetPfxCollapse({"xyz", "", "q"});  // a one-byte prefix fits any second byte
  EXPECT_EQ(digestOf(q), "select xyz?, q?, tmp_a, xy from t");
  s.SetPfxCollapse({});
  EXPECT_EQ(digestOf(q), "select xyzab, qrs, tmp_a, xy from t");
}

TEST(DelimitersTest, SetAndSplit) {
  struct Row {
    std::string text;
    std::string stored, sep, split;
  };
  // Each row holds the text, what String() stores, the separator bytes and the split bytes. A
  // single byte is stored with a blank added, and that blank is the split byte. Of four bytes, the
  // first and third are separators and the second and fourth are split bytes, and a repeated byte
  // is kept once.
  const Row rows[] = {
      {"|", "| ", "|", " "},
      {"=;:,", "=;:,", "=:", ";,"},
      {"=;=,", "=;=,", "=", ";,"},
      {":,", ":,", ":", ","},
  };
  for (const auto& r : rows) {
    DelimitersType d;
    EXPECT_FALSE(d.Set(r.text)) << r.text;
    EXPECT_EQ(d.String(), r.stored);
    EXPECT_EQ(d.GetSeparator(), r.sep);
    EXPECT_EQ(d.GetSplit(), r.split);
  }
  // A default value separates with "=" and splits on a blank.
  DelimitersType d;
  EXPECT_EQ(d.GetSeparator(), "=");
  EXPECT_EQ(d.GetSplit(), " ");
  // Texts of three, zero and five bytes are refused, and the stored text stays the default.
  for (const char* bad : {"abc", "", "abcde"}) {
    auto err = d.Set(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "invalid number of delimiters");
    EXPECT_EQ(d.String(), "= ");
  }
}

TEST(NormalizeTriggerTextTest, FoldsInPlace) {
  std::string s = "\t\n SELECT  *\r\nFROM T ";
  s.resize(NormalizeTriggerText(s.data(), s.size()));
  EXPECT_EQ(s, " select * from t ");
}

TEST_F(SettingsTest, TagSets) {
  // Empty names are ignored by both SetDenylisted and AddDenylisted, and a name added twice is
  // counted once.
  tags.SetDenylisted({"", ""});
  EXPECT_EQ(tags.Snapshot()->DenySize(), 0u);
  tags.AddDenylisted("");
  EXPECT_EQ(tags.Snapshot()->DenySize(), 0u);
  tags.AddDenylisted("uuid");
  tags.AddDenylisted("uuid");
  EXPECT_EQ(tags.Snapshot()->DenySize(), 1u);
  {
    auto p = tags.Snapshot();
    EXPECT_FALSE(p->Allows("uuid"));
    EXPECT_TRUE(p->Allows("app"));
  }
  const auto before = tags.Snapshot();
  tags.SetAllowlisted({"uuid"});
  {
    auto p = tags.Snapshot();
    EXPECT_TRUE(p->Allows("uuid"));  // the allow set overrides the deny set
    EXPECT_FALSE(p->Allows("app"));
  }
  // A snapshot taken before keeps its policy.
  EXPECT_TRUE(before->Allows("app"));
  // Clear empties both sets, so every name is allowed again.
  tags.Clear();
  EXPECT_TRUE(tags.Snapshot()->Allows("uuid"));
  EXPECT_EQ(tags.Snapshot()->DenySize(), 0u);
}

}  // namespace
}  // namespace zq::core::digest
