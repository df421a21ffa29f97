// Table tests of query-comment tags, parentheses and value lists, and
// clause collapsing, plus the cases that show the mended behaviours.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/digest/engine.h"
#include "core/digest/tags.h"
#include "core/digest/digest_rows.h"
#include "core/digest/testing.h"

namespace zq::core::digest {
namespace {

using testing::Config;
// A suite name of its own: the table tests of the digester share one
// program, and a second pattern under one suite name would run every row twice.
using ListsClausesRows = testing::DigestRows;
using testing::Limit;
using testing::Row;
using testing::With;
using Tags = std::vector<std::pair<std::string, std::string>>;

// These are short names for the clause-stripping bits used in the rows' flags column. kSelTrunc
// strips only once the digest is cut. That is why select_on_truncate runs under Limit(40) and
// expects truncation, while the same bit on a short query keeps its columns.
constexpr uint32_t kSel = SqlDigestFlags::kStripSelectColumns;
constexpr uint32_t kSelTrunc = SqlDigestFlags::kStripSelectColumnsOnTruncate;
constexpr uint32_t kUpd = SqlDigestFlags::kStripUpdateColumns;
constexpr uint32_t kIns = SqlDigestFlags::kStripInsertColumns;
constexpr uint32_t kTables = SqlDigestFlags::kStripSelectTablesAlways;
constexpr uint32_t kWhere = SqlDigestFlags::kStripWhereAlways;
constexpr uint32_t kCase = SqlDigestFlags::kStripCaseAlways;

// One parameterized test serves every row table. Each INSTANTIATE_TEST_SUITE_P below adds its rows
// under its own prefix and hands each row to Check of testing::DigestRows.
TEST_P(ListsClausesRows, Digests) { Check(GetParam()); }

// These are value-list rows, traced through inList. Literals, strings, null, "?" and bare commas
// are skipped, while names are copied with the comma that follows them. So "in (1, 2, 3)" leaves
// "in (" and then gets one "?". "in (1, a)" gives "(a)", and "in (a, 1)" keeps the comma written
// after a, giving "(a,)". A name such as col1 is digested to "col_", and its trailing "_" is
// turned into "?". Repeated groups such as f(?) collapse to two copies.
const Row kLists[] = {
    {"in_literals", {}, 0, "where id in (1, 2, 3)", "where id in (?)", "where", false},
    {"in_string_null", {}, 0, "where id in ('a', null)", "where id in (?)", "where", false},
    {"in_empty", {}, 0, "where id in ()", "where id in ()", "where", false},
    {"in_blank", {}, 0, "where id in ( )", "where id in ()", "where", false},
    {"in_names", {}, 0, "where id in (a, b)", "where id in (a,b)", "where", false},
    {"in_names_digits", {}, 0, "where id in (col1, col2)", "where id in (col?,col?)", "where", false},
    {"in_literal_then_name", {}, 0, "where id in (1, a)", "where id in (a)", "where", false},
    {"in_name_then_literal", {}, 0, "where id in (a, 1)", "where id in (a,)", "where", false},
    {"in_subselect", {}, 0, "where id in (select a from t)", "where id in (select a from t)", "where", false},
    {"in_subselect_nested", {}, 0, "where a in (select b from u where c in (select d from v))",
     "where a in (select b from u where c in (select d from v))", "where", false},
    {"tuples_two_copies", {}, 0, "where (a, b) in ((1,2),(3,4),(5,6))", "where (a, b) in ((?,?),(?,?))", "where",
     false},
    {"calls_two_copies", {}, 0, "select f(1), f(2), f(3), f(4)", "select f(?), f(?)", "select", false},
    {"values_rows", {}, 0, "insert into t (a, b) values (1, 'x'), (2, 'y')", "insert into t (a, b) values (?)",
     "insert", false},
    {"values_then_update", {}, 0, "insert into t values (1),(2) on duplicate key update a=1",
     "insert into t values (?) on duplicate key update a=?", "insert", false},
    {"values_empty", {}, 0, "insert into t values ()", "insert into t values ()", "insert", false},
    {"field_list", {}, 0, "order by field(id, 3, 1, 2)", "order by field(?)", "order", false},
    {"field_unguarded", {}, 0, "select myfield(a, b)", "select myfield(?)", "select", false},
    {"value_guarded", {}, 0, "select myvalue(a)", "select myvalue(a)", "select", false},
    {"paren_blanks", {}, 0, "f( 1 )", "f(?)", "f", false},
    {"operators", {}, 0, "a = 1 and b <> 2", "a=? and b<>?", "a", false},
    {"not_equal", {}, 0, "x != y", "x!=y", "x", false},
    {"assign", {}, 0, "set x := 1", "set x:=?", "set", false},
    {"subquery_paren_end", {}, 0, "(select 1 )", "(select ?)", "select", false},
    {"unbalanced_close_top", {}, 0, "select 1) from t", "select ?) from t", "select", false},
    // Mend: runs of equal FIELD/VALUES groups keep two copies, like other groups.
    {"field_groups_keep_two", {}, 0, "select field(a, 1), field(a, 2), x from t",
     "select field(?), field(?), x from t", "select", false},
    {"field_groups_run", {}, 0, "select field(a,1), field(a,2), field(a,3), field(a,4), x from t",
     "select field(?), field(?), x from t", "select", false},
    {"values_groups_keep_two", {}, 0, "select values(a), values(b), x", "select values(?), values(?), x", "select",
     false},
    // Starts a collapse leaves past the write position still pair with
    // the groups closed below them.
    {"start_kept_by_collapse", {}, 0, "select ((()((())())", "select ((())", "select", false},
    {"start_kept_by_collapse_commas", {}, 0, "select b((,)((,),)),", "select b((,)),", "select", false},
};

// These are clause-stripping rows. A marker replaces a clause only where that makes the digest
// shorter, as where_short and select_columns_short show. Table markers list the names sorted, with
// "..." for a subquery in from. Each statement ended by ";" builds its own table list.
const Row kClauses[] = {
    {"select_columns", {}, kSel, "SELECT id, name, email FROM users WHERE id = 1",
     "select <columns> from users where id=?", "select", false},
    {"select_columns_short", {}, kSel, "select a, b from t", "select a, b from t", "select", false},
    {"select_columns_outer_from", {}, kSel, "select a, (select b from u) from t", "select <columns> from t", "select",
     false},
    {"explain_select", {}, kSel, "explain select aa, bb, cc, dd from t", "explain select <columns> from t",
     "explain", false},
    {"select_on_truncate", Limit(40), kSelTrunc, "select aaaa, bbbb, cccc, dddd, eeee, ffff, gggg from t",
     "select <columns>", "select", true},
    {"select_on_truncate_short", {}, kSelTrunc, "select aaaa, bbbb, cccc from t",
     "select aaaa, bbbb, cccc from t", "select", false},
    {"update_columns", {}, kUpd, "update t set a = 1, b = 2, c = 3 where id = 4", "update t set <columns> where id=?",
     "update", false},
    {"insert_paren_cut", {}, kIns, "insert into t (a, b) values (1, 2)", "insert into t (...)", "insert", false},
    {"insert_set_cut", {}, kIns, "INSERT INTO t SET a = 1, b = 2", "insert into t set <columns>", "insert", false},
    {"insert_select_cut", {}, kIns, "insert into t select f(x) from u", "insert into t select f(...)", "insert",
     false},
    {"insert_cut_in_later_statement", {}, kIns, "select 1; insert into t (a) values (1)",
     "select ?; insert into t (...)", "select", false},
    {"insert_not_a_subquery", {}, kIns, "select (insert into t (a) values (1)) , 2",
     "select (insert into t (a) values (?)) , ?", "select", false},
    {"where_conditions", {}, kWhere, "select * from t where a = 1 and b = 2 and c = 3 order by d",
     "select * from t where <conditions> order by d", "select", false},
    {"where_short", {}, kWhere, "select * from t where a = 1 and b = 2 order by c",
     "select * from t where a=? and b=? order by c", "select", false},
    {"where_to_end", {}, kWhere, "select * from t where a = 1 and b = 2 and c = 3",
     "select * from t where <conditions>", "select", false},
    // " a=? and b=?" is shorter than the marker: kept.
    {"where_to_end_short", {}, kWhere, "select * from t where a = 1 and b = 2", "select * from t where a=? and b=?",
     "select", false},
    {"tables_join", {}, kTables, "select a.x from tbl_a a join tbl_b b on a.id = b.id where a.z = 1",
     "select a.x from <tables: tbl_a, tbl_b> where a.z=?", "select", false},
    {"tables_subquery", {}, kTables, "select * from (select a from t) x join u on x.a = u.a",
     "select * from <tables: u, ...>", "select", false},
    {"tables_not_shorter", {}, kTables, "select x from b, a where y = 1", "select x from b, a where y=?", "select",
     false},
    {"tables_and_where", {}, kTables | kWhere,
     "select a from ta join tb on ta.id = tb.id where ta.x = 1 and tb.y = 2",
     "select a from <tables: ta, tb> where <conditions>", "select", false},
    {"tables_quoted", {}, kTables, "select a from `Tx` join `Ty` on `Tx`.i = `Ty`.i where c = 1",
     "select a from <tables: `tx`, `ty`> where c=?", "select", false},
    {"case_body", {}, kCase, "select case when a = 1 then 'x' else 'y' end as c from t",
     "select case~end as c from t", "select", false},
    {"case_with_select_strip", {}, kCase | kSel, "select case when a = 1 then 'x' else 'y' end as c from t",
     "select <columns> from t", "select", false},
    {"case_unterminated", {}, kCase, "select case when a = 1 then 2", "select case~", "select", false},
    // Each statement's table list ends at its own ";".
    {"tables_per_statement", {}, kTables, "select a from t1 join t2 on x = y; select b from u1 join u2 on p = q",
     "select a from <tables: t?, t?>; select b from <tables: u?, u?>", "select", false},
    {"columns_and_tables_trailing_semicolon", {}, kSel | kTables,
     "select aaaa, bbbb, cccc from t1 join t2 on x = y;", "select <columns> from <tables: t?, t?>", "select",
     false},
};

// These rows choose the same strip markers by pattern instead of by flags. With no flag bits set,
// a pattern that matches turns the stripping on. where_pattern's "b=\\?" matches the digested
// "b=?", not the input's "b = 2". insert_pattern_after_statement checks the insert cut after the
// gap the first statement's comment leaves.
const Row kPatterns[] = {
    {"select_pattern_matches", With(&Config::selectRe, "email"), 0,
     "select id, name, email from users where id = 1", "select <columns> from users where id=?", "select", false},
    {"select_pattern_misses", With(&Config::selectRe, "nomatch"), 0,
     "select id, name, email from users where id = 1", "select id, name, email from users where id=?", "select",
     false},
    {"where_pattern", With(&Config::whereRe, "b=\\?"), 0,
     "select * from t where a = 1 and b = 2 and c = 3", "select * from t where <conditions>", "select", false},
    {"tables_pattern", With(&Config::tablesRe, "tbl_b"), 0,
     "select a.x from tbl_a a join tbl_b b on a.id = b.id where a.z = 1",
     "select a.x from <tables: tbl_a, tbl_b> where a.z=?", "select", false},
    {"insert_pattern_buffer", With(&Config::insertRe, "values"), 0,
     "insert into t (a, b) values (1, 2)", "insert into t (...)", "insert", false},
    {"insert_pattern_after_statement", With(&Config::insertRe, "values"), 0,
     "select /* gap */ 1; insert into t (a, b) values (1, 2)", "select ?; insert into t (...)", "select", false},
};

// Builds a Config whose trigger texts, when found in a query, add triggerFlags to the digest of
// the whole query.
Config triggers(std::vector<std::string> texts, uint32_t flags) {
  Config c;
  c.triggers = std::move(texts);
  c.triggerFlags = flags;
  return c;
}

// These are trigger rows. Matching ignores case: "FROM big_table" fires on lowercase input. A line
// feed counts as a blank. The added bits act on every statement of the query, including statements
// before the one holding the text. The last two rows check that matching a trigger leaves
// line-comment ends in place, so ", 2" after "-- c" or "# c" is still digested.
const Row kTriggers[] = {
    {"trigger_sets_flags", triggers({"FROM big_table"}, kTables), 0,
     "select a from big_table join other on x = y", "select a from <tables: big_table, other>", "select", false},
    {"trigger_absent", triggers({"from big_table"}, kTables), 0, "select a from small join other on x = y",
     "select a from small join other on x=y", "select", false},
    {"trigger_across_line_feed", triggers({" from big_table "}, kSel), 0,
     "select aaaa, bbbb, cccc\nfrom big_table where x = 1", "select <columns> from big_table where x=?", "select",
     false},
    {"trigger_flags_reach_later_statements", triggers({"from big"}, kSel), 0,
     "select aaaa, bbbb, cccc from big; select aaaa, bbbb, cccc from t",
     "select <columns> from big; select <columns> from t", "select", false},
    {"trigger_only_in_later_statement", triggers({"from big"}, kSel), 0,
     "select aaaa, bbbb, cccc from t; /* x */ select aaaa, bbbb, cccc from big",
     "select <columns> from t; select <columns> from big", "select", false},
    // Mend: a trigger must not move where a line comment ends.
    {"trigger_keeps_line_comment_end", triggers({"zzz"}, kSel), 0, "select 1 -- c\n, 2", "select ? , ?", "select",
     false},
    {"trigger_keeps_hash_comment_end", triggers({"select"}, kTables), 0, "select 1 # c\n, 2", "select ? , ?",
     "select", false},
};

// In these rows a pfx entry collapses names starting with "tmp_" to "tmp_?", yet those names still
// count as tables under kTables. The rows also cover IN lists that inList leaves open.
// openListLeft counts such a list as a group, so its ")" does not end the enclosing subquery.
const Row kPrefixMend[] = {
    // Mend: a prefix-collapsed name still takes its place in clause tracking.
    {"prefixed_table_keeps_where", With(&Config::pfx, {"tmp_"}), kTables, "select a from tmp_x where a = 1",
     "select a from tmp_? where a=?", "select", false},
    {"prefixed_tables_collapse", With(&Config::pfx, {"tmp_"}), kTables,
     "select a from tmp_x join tmp_y on tmp_x.id = tmp_y.id where a = 1 order by c",
     "select a from <tables: tmp_?, tmp_?> where a=? order by c", "select", false},
    // Mend: an IN list left open keeps the parenthesis depth balanced.
    {"open_in_list_keeps_outer_from", {}, kSel, "select aaaa, bbbb, (select c from u where d in (u.e)) from t",
     "select <columns> from t", "select", false},
    {"open_in_list_function", {}, 0, "select (select c from u where d in (f(1), 2)) x from t",
     "select (select c from u where d in (f(?), ?)) x from t", "select", false},
};

// The name lambda makes each case's test name the row's name, so a failure points at its row.
// gtest needs these names to be unique within one instantiation.
INSTANTIATE_TEST_SUITE_P(Lists, ListsClausesRows, ::testing::ValuesIn(kLists),
                         [](const auto& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Clauses, ListsClausesRows, ::testing::ValuesIn(kClauses),
                         [](const auto& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Patterns, ListsClausesRows, ::testing::ValuesIn(kPatterns),
                         [](const auto& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Triggers, ListsClausesRows, ::testing::ValuesIn(kTriggers),
                         [](const auto& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Mends, ListsClausesRows, ::testing::ValuesIn(kPrefixMend),
                         [](const auto& i) { return std::string(i.param.name); });

// A tag-test row holds the query-comment tags expected from input, as name-value pairs in the
// order they are harvested.
struct TagRow {
  const char* name;
  Config config;
  uint32_t flags;
  std::string input;
  Tags tags;
};

// Lets gtest print a row by its name in messages instead of dumping its bytes.
void PrintTo(const TagRow& r, std::ostream* os) { *os << r.name; }

class TagTable : public ::testing::TestWithParam<TagRow> {};

// Only the harvested tags are checked here; the digest text of these inputs is left to the row
// tables above.
TEST_P(TagTable, Harvests) {
  const TagRow& r = GetParam();
  EXPECT_EQ(testing::Run(r.config, r.flags, r.input).tags, r.tags) << r.input;
}

// These are shorthand configs. delims swaps the characters that separate tags, so ":," reads
// "a:1,b:2" as two pairs. lists sets the deny and allow name lists; a name on both lists is still
// harvested, as allow_overrides_deny shows.
Config delims(std::string d) { return With(&Config::delimiters, std::move(d)); }
Config lists(std::vector<std::string> deny, std::vector<std::string> allow) {
  Config c;
  c.deny = std::move(deny);
  c.allow = std::move(allow);
  return c;
}

// These are tag rows. Values are digested as DigestValue does, so Batch-Job becomes batch_job. An
// empty value, or a quoted value holding a blank, yields no pair. "=x" is skipped at the start of
// a comment, but after a pair it ends the harvest: "a=1 =x c=2" gives only a. kDigestTagValues
// drops the pair with "cafe42", and kDigestTagNames turns user123 into "user_". Versioned and line
// comments give no tags. Tags come from every nesting level and list in text order, and they
// survive kTruncateMultiStmt.
const TagRow kTags[] = {
    {"two_tags", {}, 0, "/* app=web user=Batch-Job */ select 1", {{"app", "web"}, {"user", "batch_job"}}},
    {"separator_without_name_ends", {}, 0, "/* a=1 =x c=2 */ select 1", {{"a", "1"}}},
    {"doubled_separator", {}, 0, "/*a==b c=d*/ select 1", {{"c", "d"}}},
    {"leading_separator", {}, 0, "/* =x a=1 */ select 1", {{"a", "1"}}},
    {"bracketed", {}, 0, "/* [env=prod] */ select 1", {{"env", "prod"}}},
    {"single_quoted", {}, 0, "/* env='prod' */ select 1", {{"env", "prod"}}},
    {"backquoted", {}, 0, "/* env=`prod` */ select 1", {{"env", "prod"}}},
    {"blank_ends_quoted_value", {}, 0, "/* env=\" prod \" */ select 1", {}},
    {"three_byte_body", {}, 0, "/*x=1*/ select 1", {{"x", "1"}}},
    {"empty_value", {}, 0, "/*x=*/ select 1", {}},
    {"unterminated", {}, 0, "select 1 /* a=1", {}},
    {"custom_delimiters", delims(":,"), 0, "/* a:1,b:2 */ select 1", {{"a", "1"}, {"b", "2"}}},
    {"denied", lists({"uuid"}, {}), 0, "/* uuid=123 app=x */ select 1", {{"app", "x"}}},
    {"allow_overrides_deny", lists({"app"}, {"app"}), 0, "/* uuid=123 app=x */ select 1", {{"app", "x"}}},
    {"aggressive_values", {}, SqlDigestFlags::kDigestTagValues, "/* shard=cafe42 */ select 1", {}},
    {"aggressive_names", {}, SqlDigestFlags::kDigestTagNames, "/* user123=a web=b */ select 1",
     {{"user_", "a"}, {"web", "b"}}},
    {"line_and_versioned_comments_carry_none", {}, 0, "/*!50001 a=1 */ select 1 -- b=2\n # c=3\n", {}},
    {"in_and_values_lists", {}, 0, "select * from t where a in (/* k=v */ 1); insert into t values (/* m=n */ 1)",
     {{"k", "v"}, {"m", "n"}}},
    {"nested_order", {}, 0, "/* a=1 */ select (select /* b=2 */ 1) /* c=3 */", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
    {"multi_statement_truncated_keeps_tags", {}, SqlDigestFlags::kTruncateMultiStmt,
     "select 1; /* d=4 */ select 2", {{"d", "4"}}},
};

// Tag rows run under their own fixture and suite, apart from the digest rows.
INSTANTIATE_TEST_SUITE_P(Tags, TagTable, ::testing::ValuesIn(kTags),
                         [](const auto& i) { return std::string(i.param.name); });

// One query shape gives one digest however long its literals and comments
// are: every clause threshold is measured on the digest written.
TEST(ClauseThresholds, OneShapeOneDigest) {
  // Each case gives a short and a long form of one query shape that differ only in literal length
  // or comments. Both must give the same digest, because the clause thresholds are measured on the
  // digest written, not on the input. Under kSel, kUpd and kCase an unterminated clause is cut
  // back to its keyword: "select 'a'" becomes "select".
  const struct {
    const char* name;
    uint32_t flags;
    std::string shortForm, longForm, digest;
  } cases[] = {
      {"where_literal", kWhere, "select * from t where a = 'ab'", "select * from t where a = 'abcdefghijkl'",
       "select * from t where a=?"},
      {"where_comment", kWhere, "select * from t where a = 1", "select * from t where a /* why */ /* who */ = 1",
       "select * from t where a=?"},
      {"where_before_next_statement", kWhere, "select * from t where a = 'ab'; select 1",
       "select * from t where a = 'abcdefghijkl'; select 1", "select * from t where a=?; select ?"},
      {"where_long_enough", kWhere, "select * from t where a = 1 and b = 2 and c = 3",
       "select * from t where a = 'abcdefghijkl' and b = 'x' and c = 3", "select * from t where <conditions>"},
      {"where_as_long_as_the_marker", kWhere, "select * from t where a = 1 and b = 2",
       "select * from t where a = 'abcdefghijkl' and b = 'x'", "select * from t where a=? and b=?"},
      {"tables_unterminated_long", kTables, "select b from u1 join u2 on p = q",
       "select b from u1 /* why */ join u2 on p = 'a long literal'", "select b from <tables: u?, u?>"},
      {"select_unterminated", kSel, "select 'a'", "select 'abcdefghijkl'", "select"},
      {"update_unterminated", kUpd, "update t set a = 'x'", "update t set a = 'abcdefghijkl'", "update t set"},
      {"tables_unterminated", kTables, "select * from t", "select * from /* a long comment here */ t",
       "select * from t"},
      {"case_unterminated", kCase, "select case", "select case/* a long comment */", "select case"},
  };
  // Both forms are checked against one fixed digest rather than against each other, so a change
  // that shifts both alike is also caught.
  for (const auto& c : cases) {
    auto a = testing::Run({}, c.flags, c.shortForm);
    auto b = testing::Run({}, c.flags, c.longForm);
    EXPECT_EQ(a.digest, c.digest) << c.name;
    EXPECT_EQ(b.digest, c.digest) << c.name;
  }
}

// DigestValue rewrites a value in place and returns its new length. Normal mode lowercases and
// turns each non-word run into one "_", dropping a leading run: "--x" gives "x", "a--" gives "a_",
// and the blank in "My-App v2" also becomes "_". Aggressive mode may keep only a leading part
// ("user123" gives "user_", "session_abcdef12" gives "session_"). It may also empty the value
// ("abcd", "deadbeef", "1abc"), while "web" and "abc" pass unchanged.
TEST(DigestValueTest, NormalAndAggressive) {
  struct Case {
    std::string in;
    bool aggressive;
    std::string out;
  };
  const Case cases[] = {
      {"My-App v2", false, "my_app_v2"}, {"--x", false, "x"},          {"a--", false, "a_"},
      {"user123", true, "user_"},        {"web", true, "web"},         {"abc", true, "abc"},
      {"abcd", true, ""},                {"deadbeef", true, ""},       {"1abc", true, ""},
      {"session_abcdef12", true, "session_"}, {"MyApp-v2", true, "myapp_"}, {"", true, ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    // The string is cut to the returned length, because the bytes past it are leftovers of the
    // input.
    s.resize(static_cast<size_t>(DigestValue(s.data(), static_cast<int32_t>(s.size()), c.aggressive)));
    EXPECT_EQ(s, c.out) << c.in << (c.aggressive ? " aggressive" : "");
  }
}

// BuildTablesText sorts the names and puts "..." last even though "." sorts before letters. It
// keeps duplicates, pads the marker with a blank on each side, and writes a bare " <tables> " for
// an empty list.
TEST(TablesTextTest, Builds) {
  EXPECT_EQ(BuildTablesText({"b", "a", "..."}), " <tables: a, b, ...> ");
  EXPECT_EQ(BuildTablesText({}), " <tables> ");
  EXPECT_EQ(BuildTablesText({"..."}), " <tables: ...> ");
  // The sort is by bytes, so "a" comes before "ab", and both copies of "a" stay.
  EXPECT_EQ(BuildTablesText({"ab", "a", "a"}), " <tables: a, a, ab> ");
}

}  // namespace
}  // namespace zq::core::digest
