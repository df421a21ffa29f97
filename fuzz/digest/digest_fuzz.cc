// Fuzz target of the digester. The first two bytes pick the flags and a
// settings profile, the rest is the query text. Properties: never crashes
// or reads outside the text, the digest is never longer than the text,
// and no digest byte is above 126.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/digest/flags.h"
#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"

namespace digest = zq::core::digest;

namespace {

// Flag bits worth mixing: quotes, every stripping switch, tag modes,
// spare-hex and multi-statement truncation.
using F = digest::SqlDigestFlags;
constexpr uint32_t kFlagChoices[] = {
    F::kAnsiQuotes,          F::kStripSelectColumns,           F::kStripSelectColumnsOnTruncate,
    F::kStripUpdateColumns,  F::kStripUpdateColumnsOnTruncate, F::kStripInsertColumns,
    F::kDigestTagNames,      F::kDigestTagValues,              F::kSpareHex,
    F::kTruncateMultiStmt,   F::kStripSelectTablesAlways,      F::kStripSelectTablesOnTruncate,
    F::kStripWhereAlways,    F::kStripWhereOnTruncate,         F::kStripCaseAlways};

digest::Settings profile(uint8_t p, digest::TagPolicySource& tags) {
  digest::Settings s;
  tags.Clear();
  if (p & 0x01) s.SetMaxDigestLength(1 + (p >> 3));
  if (p & 0x02) s.SetPfxCollapse({"tmp_", "X"});
  if (p & 0x04) s.SetStopwords({"limit", "fr"});
  if (p & 0x08) {
    s.SetDigestFlagTriggers(digest::SqlDigestFlags(F::kStripSelectColumns | F::kStripUpdateColumns |
                                                    F::kStripInsertColumns | F::kStripSelectTablesAlways),
                            {" from big ", "select"});
  }
  if (p & 0x10) {
    (void)s.SetColumnStripRegexp("o", {});
    (void)s.SetTablesStripRegexp("t");
    (void)s.SetWhereClauseStripRegexp("=");
  }
  if (p & 0x20) (void)s.SetPreserveLiteralRegexp((p & 0x40) ? "*" : "ab[0-9]+");
  if (p & 0x80) {
    (void)s.SetTagDelimiters(":,=;");
    tags.SetDenylisted({"uuid"});
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t flags = 0;
  for (int i = 0; i < 8; ++i) {
    if (data[0] & (1u << i)) flags |= kFlagChoices[(i * 2 + (data[1] & 1)) % 15];
  }
  static digest::TagPolicySource tags;
  digest::Settings settings = profile(data[1], tags);
  const std::string original(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string text = original;
  auto r = digest::mysql::CustomDigest(settings, std::span<char>(text.data(), text.size()), digest::SqlDigestFlags(flags), nullptr, &tags);
  if (r.digest.size() > size - 2) std::abort();
  if (!r.digest.empty() && r.digest.data() != text.data()) std::abort();
  for (char c : r.digest) {
    if (static_cast<uint8_t>(c) > 126) std::abort();
  }
  if (r.verb.size() > text.size()) std::abort();

  // With an insert pattern set the rest after ";" is moved down for real;
  // a pattern that never matches must leave every digest as it was
  // (except with CASE stripping, which any pattern switches off).
  if ((flags & 0x1000000) == 0 && (data[1] & 0x10) == 0) {
    (void)settings.SetColumnStripRegexp("\\x01never\\x02", {"insert"});
    std::string again = original;
    auto m = digest::mysql::CustomDigest(settings, std::span<char>(again.data(), again.size()), digest::SqlDigestFlags(flags), nullptr, &tags);
    if (m.digest != r.digest || m.truncated != r.truncated || m.tags != r.tags) std::abort();
  }
  return 0;
}
