// Digest settings. A Settings value is filled once by start-up code and
// then handed, read-only, to every digest (Digest takes it by const
// reference); nothing writes it while digests run, so it needs no lock.
// A default-made value is the digester with no option given.
//
// The tag allow and deny sets change while connections are being digested
// (the tag-rate watchdog adds denied names): they are no part of it, see
// tag_policy.h.
//
// Setters that compile a pattern return the engine's compile error (and
// keep or clear the pattern as documented); no other setter fails.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/byte_tables.h"
#include "core/digest/delimiters.h"
#include "core/digest/flags.h"

namespace zq::core::digest {

using SetError = std::optional<std::string>;

inline constexpr int64_t kDefaultMaxDigestLength = 2147483583;

enum ColumnVerb { kVerbInsert = 0, kVerbSelect = 1, kVerbUpdate = 2 };

struct Settings {
  // max-digest-length: bytes of a text the digest scans.
  int64_t maxDigestLength = kDefaultMaxDigestLength;
  // digest-pfx-collapse: words starting with one of these become "?".
  // The setters drop empty entries. Written only by SetPfxCollapse, which
  // also makes the two lead-byte sets below from it.
  std::vector<std::string> pfxCollapse;
  // Which bytes stand first and second in some collapse prefix: a word
  // whose first two bytes no prefix can start skips the prefix tests.
  // Every digest reads them, so they are worked out once, here.
  LeadBytes pfxFirst, pfxSecond;
  // digest-stopwords: the digest ends before the first of these words.
  std::vector<std::string> stopwords;
  std::vector<std::string> digestFlagTriggers;  // folded texts
  SqlDigestFlags triggerFlags;
  bool preserveAllLiterals = false;
  std::shared_ptr<const RE2> preserveLiteralRegexp;
  // Indexed by ColumnVerb.
  std::shared_ptr<const RE2> columnStripRegexp[3];
  std::shared_ptr<const RE2> tablesStripRegexp;
  std::shared_ptr<const RE2> whereClauseStripRegexp;
  DelimitersType tagDelimiters;

  void SetMaxDigestLength(int64_t n) { maxDigestLength = n; }
  void SetPfxCollapse(std::vector<std::string> prefixes);
  void SetStopwords(std::vector<std::string> words);
  SetError SetTagDelimiters(std::string_view text) { return tagDelimiters.Set(text); }

  // "*" keeps every literal; empty keeps none.
  SetError SetPreserveLiteralRegexp(std::string_view pattern);
  // With no verbs acts on insert, select and update.
  SetError SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs = {});
  SetError SetTablesStripRegexp(std::string_view pattern);
  SetError SetWhereClauseStripRegexp(std::string_view pattern);
  void SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& texts);
};

// Folds a view in place (whitespace -> one blank, upper -> lower) and
// returns its new length.
size_t NormalizeTriggerText(char* p, size_t n);
// The fold of one byte.
uint8_t TriggerFold(uint8_t c);

}  // namespace zq::core::digest
