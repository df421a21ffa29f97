/*
 * Tests the query text helpers against hand-written tables: comment removal, the database-name
 * test, the database of a USE statement, the sql_mode flag and the verb list. Comment removal is
 * also compared with a slow reference on random texts, and timed on a text of 200000 comments. The
 * reference is itself checked against the table, so both agree with the expected results before
 * the random test compares them.
 */
#include "agents/proto/mysql/query_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/digest/flags.h"

namespace zq::agents::proto::mysql {
namespace {

constexpr uint32_t kAnsi = core::digest::SqlDigestFlags::kAnsiQuotes;

// The comment removal exactly as worded: search again from the start after
// every removal. Quadratic, which is why the real one is not written so.
std::string naiveRemoveComments(std::string s) {
  while (true) {
    size_t p = s.find("/*"), q = s.find("*/");
    if (p == std::string::npos || q == std::string::npos || q < p) break;
    s.erase(p, q + 2 - p);
  }
  for (const char* marker : {"--", "#"}) {
    while (true) {
      size_t p = s.find(marker);
      if (p == std::string::npos) break;
      size_t nl = s.find('\n', p);
      // The erase stops before the newline, so the newline stays, as the table's "select 1 \nfrom
      // t" expects; with no newline it erases to the end.
      s.erase(p, nl == std::string::npos ? std::string::npos : nl - p);
    }
  }
  return s;
}

TEST(RemoveComments, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"select 1", "select 1"},
      {"select /* c */ 1", "select  1"},
      {"/*a*/x/*b*/y", "xy"},
      {"*/ select /* c */ 1", "*/ select /* c */ 1"},  // a "*/" first stops the block pass
      {"/*/x", "x"},                                   // the "*/" at offset 1 closes it
      {"a/*/b", "ab"},
      {"//**/*x*/", ""},                               // removal joins "/" and "*x*/" into a comment
      {"/**/", ""},
      {"select 1 -- tail\nfrom t", "select 1 \nfrom t"},
      {"select 1 # tail", "select 1 "},
      {"# a -- b\nc", "\nc"},
      {"/*! versioned */ select", " select"},
      {"select '/* not */ really'", "select ' really'"},  // quotes are not special here
  };
  for (const Case& c : cases) {
    // If the reference matches the table, a failure in the random test points at removeComments
    // and not at the reference.
    EXPECT_EQ(naiveRemoveComments(c.in), c.want) << "reference disagrees with table: " << c.in;
    EXPECT_EQ(removeComments(c.in), c.want) << c.in;
  }
}

TEST(RemoveComments, MatchesReferenceOnRandomTexts) {
  // The fixed seed makes failures repeatable. Texts of 0 to 23 bytes drawn from seven bytes, most
  // of them marker bytes, make overlapping and joined markers common.
  std::mt19937 rng(12345);
  const char alphabet[] = {'/', '*', '-', '#', '\n', 'a', ' '};
  for (int n = 0; n < 20000; ++n) {
    std::string s(rng() % 24, ' ');
    for (char& c : s) c = alphabet[rng() % sizeof(alphabet)];
    ASSERT_EQ(removeComments(s), naiveRemoveComments(s)) << "input: " << s;
  }
}

TEST(RemoveComments, ManyCommentsStayCheap) {
  // 200k nested-looking openers: one pass, not one pass per comment.
  std::string s;
  for (int i = 0; i < 200000; ++i) s += "/*x*/";
  s += "end";
  EXPECT_EQ(removeComments(s), "end");
}

TEST(ValidDatabaseName, Table) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"db1", true},
      {"my db", true},
      {"", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"trail ", false},
      {"a.b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"\xd0\x96", false},          // Cyrillic, 0x416
      {"\xea\xb0\x80", false},      // Hangul syllable, 0xAC00
      {"\xec\x88\x80", true},       // 0xC200, just past the excluded range
      {"\xef\xbf\xbb", true},       // 0xFFFB
      {"\xef\xbf\xbc", false},      // 0xFFFC
      {"\xf0\x9f\x98\x80", false},  // beyond the basic plane
      {"\xff", false},              // not UTF-8
      {"\xec\x88", false},          // truncated sequence
  };
  // The rows fix the limits of the name test: 64 bytes pass and 65 fail. A trailing blank, '.',
  // '/', '\\', control bytes and malformed UTF-8 fail. Code points are judged around 0xC200 and
  // 0xFFFB/0xFFFC.
  for (const Case& c : cases) EXPECT_EQ(ValidDatabaseName(c.name), c.want) << c.name;
}

TEST(GetDB, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"USE db1", "db1"},
      {"use db1;", "db1"},
      {"USE db1; SELECT 1", "db1"},
      {"  USE  `my db` ", "my db"},
      {"USE \"quoted\"", "quoted"},
      {"USE 'single'", "single"},
      {"USE /* c */ db2", "db2"},
      {"USE db2 -- pick\n", "db2"},
      {"USE a.b", std::nullopt},
      {"USE `a.b`", std::nullopt},
      {"USE ``", std::nullopt},
      {"USE `open", std::nullopt},
      {"USE `a;b`", std::nullopt},
      {"USE db-1", std::nullopt},  // unquoted names are plain words
      {"USE \xd0\x96", std::nullopt},
      {"USE `\xec\x88\x80`", "\xec\x88\x80"},
      {"USE", std::nullopt},
      {"USE ;", std::nullopt},
      {"use users", "users"},
      {"USEusers", "rs"},  // the keyword is every leading u/s/e
  };
  for (const Case& c : cases) EXPECT_EQ(getDB(c.text), c.want) << c.text;
}

TEST(GetSqlMode, Table) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  } cases[] = {
      {"SET sql_mode='ANSI_QUOTES,STRICT_TRANS_TABLES'", kAnsi},
      {"set session sql_mode = 'STRICT_TRANS_TABLES'", 0},
      {"SET SQL_MODE=\"oracle\"", kAnsi},
      {"SET sql_mode = ''", 0},
      {"SET sql_mode = 'ansi, ,traditional'", kAnsi},
      {"SET sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')", std::nullopt},
      {"SET @@sql_mode := 'ANSI'", kAnsi},
      {"SET /* sql_mode */ names utf8", std::nullopt},
      {"SET names utf8", std::nullopt},
      {"set sql_mode='ansi-quotes'", std::nullopt},
  };
  // A part of the comma-split value with a byte other than a digit, a lower-case letter or '_'
  // gives nothing. Examples are '(' in "concat(@@sql_mode" and '-' in "ansi-quotes". A
  // commented-out sql_mode gives nothing because comments go first.
  for (const Case& c : cases) EXPECT_EQ(getSqlMode(c.text), c.want) << c.text;
}

TEST(IsAnalysedVerb, Table) {
  for (const char* v : {"select", "insert", "do", "xa", "set", "use", "call", "desc", "drop", "help", "kill", "load",
                        "lock", "show", "stop", "with", "update", "begin"}) {
    EXPECT_TRUE(IsAnalysedVerb(v)) << v;
  }
  // "exec" and "quit" have four letters and are not in the fixed list, so they fail; a verb of
  // five letters or more, such as "begin", always passes.
  for (const char* v : {"go", "", "a", "exec", "quit"}) EXPECT_FALSE(IsAnalysedVerb(v)) << v;
}

}  // namespace
}  // namespace zq::agents::proto::mysql
