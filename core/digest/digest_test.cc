// Table tests of the driver, literals, comments, words and quoted names.
#include "core/digest/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/digest/digest_rows.h"
#include "core/digest/testing.h"

namespace zq::core::digest {
namespace {

using testing::Config;
using testing::DigestRows;
using testing::Limit;
using testing::Row;
using testing::With;

// Flag bits for the rows' flags column; rows with 0 run with none of these options.
constexpr uint32_t kAnsi = SqlDigestFlags::kAnsiQuotes;
constexpr uint32_t kMulti = SqlDigestFlags::kTruncateMultiStmt;
constexpr uint32_t kSpare = SqlDigestFlags::kSpareHex;

// Runs Check on every row of the four tables instantiated below, comparing the digest, the verb
// and the truncated flag.
TEST_P(DigestRows, Digests) { Check(GetParam()); }
// Each helper returns a Config with one field set through With, for the rows' config column; {}
// there is the default Config.
Config stops(std::vector<std::string> w) { return With(&Config::stopwords, std::move(w)); }
Config prefixes(std::vector<std::string> p) { return With(&Config::pfx, std::move(p)); }
Config protect(std::string p) { return With(&Config::protect, std::move(p)); }

// Columns: name, config, flags, input, expected digest, verb, truncated. The limit rows drop a
// word that would overrun the limit whole: with Limit(9), "select abc" needs 10 bytes, so only
// "select" remains and truncated is set, while Limit(8) on "select a" fits exactly and is not
// truncated. Limit(12) over three statements keeps all three 8-byte statements yet reports
// truncated. The stopword rows end the digest right after the stop word found, with the list order
// deciding between "from" and "fr".
const Row kDriver[] = {
    {"empty", {}, 0, "", "", "", false},
    {"blanks_only", {}, 0, "   \t\n ", "", "", false},
    {"leading_blanks", {}, 0, "   SELECT  1", "select ?", "select", false},
    {"trailing_semicolon", {}, 0, "select 1;", "select ?", "select", false},
    {"two_statements", {}, 0, "select 1; select 2", "select ?; select ?", "select", false},
    {"two_statements_no_blank", {}, 0, "select 1;select 2", "select ?;select ?", "select", false},
    {"statement_after_comment_gap", {}, 0, "select /* c */ 1; SELECT `X1` /* d */ ;update t set a=1",
     "select ?; select `x?` ;update t set a=?", "select", false},
    {"many_statements", {}, 0, "select 1;/**/select 2;/**/select 3;/**/select 4",
     "select ?;select ?;select ?;select ?", "select", false},
    {"multi_truncated", {}, kMulti, "select 1; select 2", "select ?;...", "select", true},
    {"multi_single", {}, kMulti, "select 1;", "select ?", "select", false},
    {"subquery_top", {}, 0, "(select 1)", "(select ?)", "select", false},
    {"subquery_blank_before_paren", {}, 0, "(select 1 )", "(select ?)", "select", false},
    {"subquery_nested", {}, 0, "select * from (select a from (SELECT b from t)) x",
     "select * from (select a from (select b from t)) x", "select", false},
    {"versioned_set_names", {}, 0, "/*!40101 SET NAMES utf8 */", "/*!? set names utf? */", "", false},
    {"limit_takes_word_back", Limit(9), 0, "select abc, defgh from t", "select", "select", true},
    {"limit_equal_length", Limit(8), 0, "select a", "select a", "select", false},
    {"limit_one_short", Limit(7), 0, "select a", "select", "select", true},
    {"limit_beyond_lookahead", Limit(8), 0, "select a" + std::string(100, ' ') + "b", "select a", "select", true},
    {"limit_zero", Limit(0), 0, "select 1", "", "", false},
    {"limit_literal_reads_into_lookahead", Limit(10), 0, "select 'abcdefghijkl' x", "select ?", "select", true},
    {"limit_quoted_name_no_room", Limit(10), 0, "select `abcdefghijkl` x", "select `", "select", true},
    {"limit_subdigest_cut_at_blank", Limit(20), 0, "select a, (select bbbbbbbb from t) x", "select a, (select",
     "select", true},
    {"limit_subdigest_cut_later_blank", Limit(20), 0, "select a, (select b from t) x", "select a, (select b",
     "select", true},
    {"limit_per_further_statement", Limit(12), 0, "select 1; select 2; select 3", "select ?; select ?; select ?",
     "select", true},
    {"stopwords_in_order", stops({"from", "fr"}), 0, "select a from t", "select a fr", "select", false},
    {"stopwords_other_order", stops({"fr", "from"}), 0, "select a from t", "select a from", "select", false},
    {"stopword_limit", stops({"limit"}), 0, "select a from t limit 10", "select a from t limit", "select", false},
    {"stopword_absent", stops({"zzz"}), 0, "select a from t", "select a from t", "select", false},
    // An empty entry of either list is dropped: it would match everywhere.
    {"stopword_empty_dropped", stops({"", "limit"}), 0, "select a from t limit 1", "select a from t limit", "select",
     false},
    {"prefix_empty_dropped", prefixes({"", "tmp_"}), 0, "select a from tmp_x1", "select a from tmp_?", "select",
     false},
    {"two_byte_letter", {}, 0, "select '\xc3\xa9'", "select ?", "select", false},
    {"high_bytes_outside_literal", {}, 0, "select\xc3\xa9x", "select x", "select", false},
    {"verb_after_paren_and_blank", {}, 0, "( ( SELECT 1))", "((select ?))", "select", false},
    {"verb_with_underscore", {}, 0, "LOAD_FILE", "load_file", "load_file", false},
    {"verb_empty_for_symbol", {}, 0, "?", "?", "", false},
};

// After an operand "-" stays an operator ("a-?"); after a blank, parenthesis or operator it joins
// the number ("a ?", "(?)"), and blanks around an operator go ("a=?"). "--" starts a comment only
// when a blank follows. A versioned comment keeps its text with the number as "?", but an
// out-of-range or missing version empties the digest. null after "=" becomes "?", while "is null",
// "<=> null" and a plain select null stay.
const Row kLiterals[] = {
    {"blank_runs", {}, 0, "SELECT  1 ,\t2", "select ? , ?", "select", false},
    {"doubled_escaped_adjacent", {}, 0, "select 'it''s', 'a\\'b', \"x\" 'y'", "select ?, ?, ?", "select", false},
    {"escaped_backslash_closes", {}, 0, "select 'a\\\\', 2", "select ?, ?", "select", false},
    {"unterminated_string", {}, 0, "select 'abc", "select ?", "select", false},
    {"bit_hex_national_charset", {}, 0,
     "select x'4D', X'4d', b'01', 0x4D, 0b01, N'abc', _utf8'abc', _latin1 \"x\"",
     "select ?, ?, ?, ?, ?, ?, ?, ?", "select", false},
    {"introducer_without_literal", {}, 0, "select _utf8 from t", "select _utf? from t", "select", false},
    {"numbers", {}, 0, "select 1.5e-3, .5, 1e", "select ?, ?, ?", "select", false},
    {"digits_then_letters", {}, 0, "select 123abc", "select ?", "select", false},
    {"sign_after_operand", {}, 0, "a-1", "a-?", "a", false},
    {"sign_after_blank", {}, 0, "a -1", "a ?", "a", false},
    {"sign_after_literal", {}, 0, "1 -1", "? -?", "", false},
    {"sign_after_paren", {}, 0, "(-1)", "(?)", "", false},
    {"sign_after_operator", {}, 0, "a = -1", "a=?", "a", false},
    {"comment_glued", {}, 0, "select/*x*/1", "select ?", "select", false},
    {"comment_spaced", {}, 0, "select /* x */ 1", "select ?", "select", false},
    {"unterminated_comment", {}, 0, "select 1 /* x", "select ?", "select", false},
    {"dash_comment", {}, 0, "select 1 -- note", "select ?", "select", false},
    {"dash_no_blank", {}, 0, "select 1 --note", "select ? --note", "select", false},
    {"dash_comment_line", {}, 0, "select 1 -- note\n, 2", "select ? , ?", "select", false},
    {"hash_comment_line", {}, 0, "select 1 # note\n, 2", "select ? , ?", "select", false},
    {"hash_comment_to_end", {}, 0, "select 1 # note", "select ?", "select", false},
    {"versioned_select", {}, 0, "/*!50001 select 1 */", "/*!? select ? */", "", false},
    {"version_out_of_range", {}, 0, "/*!90000 select 1 */", "", "", false},
    {"version_missing", {}, 0, "/*! select 1 */", "", "", false},
    {"closer_without_opener", {}, 0, "select 1 */ x", "select ? */ x", "select", false},
    {"eq_null", {}, 0, "where a = null", "where a=?", "where", false},
    {"is_null", {}, 0, "where a is null", "where a is null", "where", false},
    {"is_not_null", {}, 0, "where a is not null", "where a is not null", "where", false},
    {"select_null", {}, 0, "select null", "select null", "select", false},
    {"true_false", {}, 0, "select true, false", "select ?, ?", "select", false},
    {"spaceship_null", {}, 0, "where x <=> null", "where x<=>null", "where", false},
    {"only_true", {}, 0, "true", "true", "true", false},
    {"untrue", {}, 0, "select untrue", "select un?", "select", false},
};

// A comment between two word characters separates them as a blank does;
// next to any other byte it leaves the digest as it was.
const Row kCommentsBetween[] = {
    {"block_between_words", {}, 0, "SELECT/**/a/**/FROM/**/t", "select a from t", "select", false},
    {"block_verb", {}, 0, "CREATE/**/USER u", "create user u", "create", false},
    {"two_comments", {}, 0, "select a/**//* b */c", "select a c", "select", false},
    {"number_before", {}, 0, "select 1/**/from t", "select ? from t", "select", false},
    {"digit_run_before", {}, 0, "select a1/**/b", "select a? b", "select", false},
    {"keyword_before", {}, 0, "select untrue/**/x", "select un? x", "select", false},
    {"underscore_after", {}, 0, "select x/**/_y", "select x _y", "select", false},
    {"underscore_before", {}, 0, "select _/**/y", "select _ y", "select", false},
    {"prefix_word_before", prefixes({"tmp_"}), 0, "select tmp_ab1/**/x", "select tmp_? x", "select", false},
    {"hash_between_words", {}, 0, "select a# note\nfrom t", "select a from t", "select", false},
    {"dash_between_words", {}, 0, "select a-- note\n  from t", "select a from t", "select", false},
    {"tags_still_harvested", {}, 0, "select a/*app=web*/from t", "select a from t", "select", false},
    {"blank_after_stays_one", {}, 0, "select a/**/ b", "select a b", "select", false},
    {"blank_before_stays_one", {}, 0, "select a /**/b", "select a b", "select", false},
    {"paren_after", {}, 0, "select f/**/(b)", "select f(b)", "select", false},
    {"literal_before", {}, 0, "select 'x'/**/a", "select ?a", "select", false},
    {"quoted_name_before", {}, 0, "select `a`/**/b", "select `a`b", "select", false},
    {"dollar_before", {}, 0, "select a$/**/b", "select a$b", "select", false},
    {"after_semicolon", {}, 0, "select 1;/**/select 2", "select ?;select ?", "select", false},
    {"in_list", {}, 0, "where a in (b/**/c)", "where a in (bc)", "where", false},
    {"versioned_close", {}, 0, "/*!50001 select a*/b", "/*!? select a*/b", "b", false},
    {"at_text_end", {}, 0, "select a/**/", "select a", "select", false},
};

// Digit runs become "?" inside names ("col_?", "t?", "table?"); a run of hex letters and digits
// such as "deadbeef1" or "a1b2c3" becomes one "?", but "abcdef" without a digit stays. kSpare
// keeps the hex letters and replaces only the digits. A prefix word collapses to the prefix as
// configured, in its own case ("TMP_?"). A protect pattern keeps a word only when it matches from
// the word's first byte, and the match stops at the word's end.
const Row kWords[] = {
    {"digit_runs", {}, 0, "SELECT Col_1 FROM T2", "select col_? from t?", "select", false},
    {"date_suffix", {}, 0, "select * from tbl_2023_01", "select * from tbl_?_?", "select", false},
    {"hex_suffix", {}, 0, "select * from users_abcdef12", "select * from users_?", "select", false},
    {"hex_words", {}, 0, "select deadbeef1, md5(x), table1, abcdef", "select ?, md?(x), table?, abcdef",
     "select", false},
    {"alnum_mix", {}, 0, "select a1b2c3", "select ?", "select", false},
    {"spare_hex_suffix", {}, kSpare, "select * from tbl_abc1", "select * from tbl_abc?", "select", false},
    {"spare_hex_word", {}, kSpare, "select deadbeef1", "select deadbeef?", "select", false},
    {"prefix_collapse", prefixes({"tmp_"}), 0, "select * from TMP_abc123 t", "select * from tmp_? t", "select",
     false},
    {"prefix_at_scan_end", prefixes({"tmp_"}), 0, "select tmp_", "select tmp_", "select", false},
    {"prefix_own_bytes", prefixes({"TMP_"}), 0, "select tmp_x", "select TMP_?", "select", false},
    // Words are tried against the prefixes only when their first two bytes
    // fit one; a prefix of one byte fits any second byte.
    {"prefix_second_byte", prefixes({"tmp_"}), 0, "select tm, tx_1, TMp_1", "select tm, tx_?, tmp_?", "select",
     false},
    {"prefix_shared_first_byte", prefixes({"i_tmp_", "tmp_"}), 0, "select i_tmp_1, id, i_x",
     "select i_tmp_?, id, i_x", "select", false},
    {"prefix_one_byte", prefixes({"X"}), 0, "select xa, ya, x", "select X?, ya, x", "select", false},
    {"preserve_all", protect("*"), 0, "select Col_1 from T2", "select col_1 from t2", "select", false},
    {"protect_match", protect("ab[0-9]+"), 0, "select ab12x", "select ab12x", "select", false},
    {"protect_not_at_start", protect("ab[0-9]+"), 0, "select xab12", "select x?", "select", false},
    // A match ends with the word: the literal and the names after it are
    // digested as usual.
    {"protect_bounded_to_word", protect("tmp_.*"), 0, "select tmp_1, 'x', b2 from t", "select tmp_1, ?, b? from t",
     "select", false},
    {"protect_end_of_word", protect("ab[0-9]+$"), 0, "select ab12 from t2", "select ab12 from t?", "select", false},
    {"quoted_names", {}, 0, "select `Col1` from `DB`.`T_2023`", "select `col?` from `db`.`t_?`", "select", false},
    {"quoted_joined", {}, 0, "select `a` `b`", "select `a` `b`", "select", false},
    {"quoted_unterminated", {}, 0, "select `abc", "select `abc", "select", false},
    {"quoted_prefix", prefixes({"tmp_"}), 0, "select `db`.`TMP_123`", "select `db`.`tmp_?`", "select", false},
    {"quoted_preserve_all", protect("*"), 0, "select `Col_1`", "select `col_1`", "select", false},
    {"qualifier_dots", {}, 0, "select t . col, t. col", "select t.col, t.col", "select", false},
    {"underscore_dollar", {}, 0, "select _id, $x", "select _id, $x", "select", false},
    // A hex letter after "_" starts a hex run, also when another rule
    // wrote the "_"; after "$" it does not.
    {"hex_after_underscore", {}, 0, "select x_ab1, x_abg1, a$ab1", "select x_?, x_abg?, a$?", "select", false},
    {"hex_after_underscore_rule", {}, 0, "select _ab1", "select _?", "select", false},
    {"keyword_at_text_end", {}, 0, "select a=true", "select a=?", "select", false},
    {"null_at_text_end", {}, 0, "select x=null", "select x=?", "select", false},
    {"word_at_further_statement_end", {}, 0, "select a;select bc", "select a;select bc", "select", false},
    {"ansi_quoted_name", {}, kAnsi, "select \"Col1\"", "select \"col?\"", "select", false},
    {"ansi_single_string", {}, kAnsi, "select 'a' \"b\"", "select ? \"b\"", "select", false},
    {"dot_in_versioned", {}, 0, "/*!50001 a . b */", "/*!? a . b */", "", false},
};

// Each row's name becomes the test name, so names must be unique within a table and use only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Driver, DigestRows, ::testing::ValuesIn(kDriver),
                         [](const auto& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Literals, DigestRows, ::testing::ValuesIn(kLiterals),
                         [](const auto& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Words, DigestRows, ::testing::ValuesIn(kWords),
                         [](const auto& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(CommentsBetween, DigestRows, ::testing::ValuesIn(kCommentsBetween),
                         [](const auto& i) { return std::string(i.param.name); });

// Traced: the high bytes inside 'x\xff' and after "t" become blanks, the literal becomes "?" and
// the blank runs fold, giving "select ? from t where a=?" at offset 0 of the same buffer.
TEST(DigestContract, DigestOverwritesFrontOfCallerBuffer) {
  std::string buf = "SELECT  'x\xff'  FROM t\xc3\xa9 WHERE a = 1";
  const std::string before = buf;
  auto r = Digest(Settings{}, std::span<char>(buf.data(), buf.size()), SqlDigestFlags(SqlDigestFlags::kMysql));
  EXPECT_EQ(r.digest, "select ? from t where a=?");
  EXPECT_EQ(r.digest.data(), buf.data());
  EXPECT_EQ(r.verb.data(), buf.data());
  // The buffer keeps its size; only its front holds the digest.
  EXPECT_EQ(buf.size(), before.size());
  EXPECT_EQ(buf.compare(0, r.digest.size(), r.digest), 0);
  // Every byte, including those past the digest, is at most 126 after the call.
  for (char c : buf) EXPECT_LE(static_cast<unsigned char>(c), 126);
}

// For each of these four queries, digesting the digest again must return it unchanged.
TEST(DigestContract, DigestOfDigestIsStable) {
  for (std::string q : {"select a, b from t where x in (1,2) and y = 'z'", "insert into t values (1,2),(3,4)",
                        "update t set a = 1 where b = 2", "select f(1), f(2), f(3)"}) {
    auto r1 = Digest(Settings{}, std::span<char>(q.data(), q.size()), SqlDigestFlags(SqlDigestFlags::kMysql));
    // Copies are needed: r1.digest points into q, and the second call rewrites the buffer it is
    // given.
    std::string once(r1.digest);
    std::string again = once;
    auto r2 = Digest(Settings{}, std::span<char>(again.data(), again.size()), SqlDigestFlags(SqlDigestFlags::kMysql));
    EXPECT_EQ(r2.digest, once);
  }
}

// ":," replaces the settings' delimiters for this call: ':' separates a name from its value and
// ',' splits tags, so "a:1,b:2" yields tags a=1 and b=2 in text order.
TEST(DigestContract, DelimiterOverride) {
  std::string q = "/* a:1,b:2 */ select 1";
  auto r = Digest(Settings{}, std::span<char>(q.data(), q.size()), SqlDigestFlags(SqlDigestFlags::kMysql), ":,");
  ASSERT_EQ(r.tags.size(), 2u);
  EXPECT_EQ(r.tags[1], (Tag{"b", "2"}));
}

}  // namespace
}  // namespace zq::core::digest
