// SqlDigestFlags: the option word that selects digest behaviour. The MySQL
// decoder passes the connection's and the digest level's bits; the
// digester adds the trigger bits itself when a trigger text occurs.
#pragma once

#include <cstdint>
#include <string>

namespace zq::core::digest {

struct SqlDigestFlags {
  uint32_t bits = 0;

  static constexpr uint32_t kMysql = 0x2;
  static constexpr uint32_t kPgsql = 0x4;
  static constexpr uint32_t kMssql = 0x8;
  static constexpr uint32_t kAnsiQuotes = 0x10;
  static constexpr uint32_t kStripSelectColumns = 0x20;
  static constexpr uint32_t kStripSelectColumnsOnTruncate = 0x40;
  static constexpr uint32_t kStripUpdateColumns = 0x80;
  static constexpr uint32_t kStripUpdateColumnsOnTruncate = 0x100;
  static constexpr uint32_t kStripInsertColumns = 0x200;
  static constexpr uint32_t kDigestTagNames = 0x400;
  static constexpr uint32_t kDigestTagValues = 0x800;
  static constexpr uint32_t kKeepComments = 0x1000;
  static constexpr uint32_t kDigestNullsAlways = 0x2000;
  static constexpr uint32_t kStripParamDollar = 0x4000;
  static constexpr uint32_t kUndigestTags = 0x8000;
  static constexpr uint32_t kSpareHex = 0x10000;
  static constexpr uint32_t kIgnoreMaxLength = 0x20000;
  static constexpr uint32_t kTruncateMultiStmt = 0x40000;
  static constexpr uint32_t kUnqualifyIdentifiers = 0x80000;
  static constexpr uint32_t kStripSelectTablesAlways = 0x100000;
  static constexpr uint32_t kStripSelectTablesOnTruncate = 0x200000;
  static constexpr uint32_t kStripWhereAlways = 0x400000;
  static constexpr uint32_t kStripWhereOnTruncate = 0x800000;
  static constexpr uint32_t kStripCaseAlways = 0x1000000;
  // The stripping bits: any of them makes the digest track clauses.
  static constexpr uint32_t kClauseBits = kStripSelectTablesAlways | kStripSelectTablesOnTruncate |
                                          kStripWhereAlways | kStripWhereOnTruncate | kStripInsertColumns |
                                          kStripSelectColumns | kStripSelectColumnsOnTruncate |
                                          kStripUpdateColumns | kStripUpdateColumnsOnTruncate | kStripCaseAlways;

  constexpr SqlDigestFlags() = default;
  constexpr explicit SqlDigestFlags(uint32_t b) : bits(b) {}
  constexpr bool Has(uint32_t b) const { return (bits & b) != 0; }
  constexpr SqlDigestFlags operator|(SqlDigestFlags o) const { return SqlDigestFlags(bits | o.bits); }
  constexpr bool operator==(const SqlDigestFlags&) const = default;

  // Names of the set bits in a fixed order joined by " | "; bits without a
  // listed name are left out, so the result may be empty.
  std::string String() const;
};

}  // namespace zq::core::digest
