/*
 * Turns a SqlDigestFlags word into readable text: a fixed table pairs sixteen of the flag bits
 * with names, and only set bits that appear in that table are written.
 */
#include "core/digest/flags.h"

#include <array>
#include <utility>

namespace zq::core::digest {

std::string SqlDigestFlags::String() const {
  static constexpr std::array<std::pair<uint32_t, const char*>, 16> kNames = {{
      {kMssql, "mssql"},
      {kMysql, "mysql"},
      {kPgsql, "pgsql"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kUnqualifyIdentifiers, "unqualify_identifiers"},
      {kUndigestTags, "undigest_tags"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kStripCaseAlways, "strip_case_always"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
      {kSpareHex, "spare_hex"},
  }};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((bits & bit) == 0) continue;
    // The table sets the order, not the bit values: bits 0xA (kMysql | kMssql) give "mssql |
    // mysql". Set bits missing from the table add nothing.
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

}  // namespace zq::core::digest
