/*
 * Setters that fill a Settings value, dropping empty list entries and compiling patterns, plus the
 * byte fold used for trigger texts. Pattern setters report compile()'s error as a SetError. The
 * literal and column setters clear their field before compiling. The tables and where-clause
 * setters assign only after a good compile. Trigger texts are folded through one 256-entry table.
 */
#include "core/digest/settings.h"

#include <array>

#include "core/digest/chars.h"

namespace zq::core::digest {
namespace {

// The table is built once, on first call, as a function-local static. Whitespace maps to a blank,
// upper case maps to lower case, and every other byte maps to itself.
const std::array<uint8_t, 256>& foldTable() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
      auto c = static_cast<uint8_t>(b);
      t[b] = IsSpace(c) ? ' ' : IsUpper(c) ? static_cast<uint8_t>(c + 32) : c;
    }
    return t;
  }();
  return table;
}

// On a bad pattern this fills *err and returns null. On success *err is left untouched, so callers
// pass a fresh, empty SetError.
std::shared_ptr<const RE2> compile(std::string_view pattern, SetError* err) {
  RE2::Options opts;
  opts.set_log_errors(false);  // the digester never logs
  auto re = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    *err = re->error();
    return nullptr;
  }
  return re;
}

// An empty entry would match everywhere: an empty stop word ends every
// digest at once, an empty prefix turns every word into "?".
std::vector<std::string> withoutEmpty(std::vector<std::string> v) {
  std::erase_if(v, [](const std::string& e) { return e.empty(); });
  return v;
}

}  // namespace

// Both lead-byte sets are reset before they are refilled, so no byte from an earlier call remains.
// pfx[0] is safe because empty entries are already gone.
void Settings::SetPfxCollapse(std::vector<std::string> prefixes) {
  pfxCollapse = withoutEmpty(std::move(prefixes));
  pfxFirst = pfxSecond = LeadBytes();
  for (const auto& pfx : pfxCollapse) {
    pfxFirst.Add(static_cast<uint8_t>(pfx[0]));
    // A one-byte prefix fits whatever byte comes second.
    if (pfx.size() < 2) pfxSecond.AddAll();
    else pfxSecond.Add(static_cast<uint8_t>(pfx[1]));
  }
}
void Settings::SetStopwords(std::vector<std::string> words) { stopwords = withoutEmpty(std::move(words)); }

SetError Settings::SetPreserveLiteralRegexp(std::string_view pattern) {
  auto& s = *this;
  // The pattern is cleared first, so a failed compile leaves no pattern, and "*" or an empty
  // pattern leave none either.
  s.preserveLiteralRegexp.reset();
  s.preserveAllLiterals = pattern == "*";
  if (s.preserveAllLiterals || pattern.empty()) return std::nullopt;
  SetError err;
  s.preserveLiteralRegexp = compile(pattern, &err);
  return err;
}

SetError Settings::SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAll = {"insert", "select", "update"};
  const auto& list = verbs.empty() ? kAll : verbs;
  auto& s = *this;
  // Verb names are matched case-sensitively. An unknown verb returns at once, and verbs earlier in
  // the list stay set.
  for (const auto& verb : list) {
    int idx;
    if (verb == "insert") idx = kVerbInsert;
    else if (verb == "select") idx = kVerbSelect;
    else if (verb == "update") idx = kVerbUpdate;
    else return "unsupported verb: " + verb;
    s.columnStripRegexp[idx].reset();
    if (pattern.empty()) continue;
    SetError err;
    // A compile error leaves this verb with no pattern and returns before any later verb is
    // touched.
    s.columnStripRegexp[idx] = compile(pattern, &err);
    if (err) return err;
  }
  return std::nullopt;
}

SetError Settings::SetTablesStripRegexp(std::string_view pattern) {
  SetError err;
  // The pattern is compiled into a local first, so a bad pattern keeps the old one.
  auto re = compile(pattern, &err);
  if (err) return err;
  tablesStripRegexp = std::move(re);
  return std::nullopt;
}

SetError Settings::SetWhereClauseStripRegexp(std::string_view pattern) {
  SetError err;
  auto re = compile(pattern, &err);
  if (err) return err;
  whereClauseStripRegexp = std::move(re);
  return std::nullopt;
}

void Settings::SetDigestFlagTriggers(SqlDigestFlags flags, const std::vector<std::string>& texts) {
  auto& s = *this;
  s.digestFlagTriggers.clear();
  s.triggerFlags = SqlDigestFlags();
  if (texts.empty() || flags.bits == 0) return;
  for (const auto& t : texts) {
    std::string copy = t;
    // Each trigger is folded in a copy, and one that folds to nothing is dropped. triggerFlags
    // stays zero unless at least one trigger is kept.
    copy.resize(NormalizeTriggerText(copy.data(), copy.size()));
    if (!copy.empty()) s.digestFlagTriggers.push_back(std::move(copy));
  }
  if (!s.digestFlagTriggers.empty()) s.triggerFlags = flags;
}

uint8_t TriggerFold(uint8_t c) { return foldTable()[c]; }

size_t NormalizeTriggerText(char* p, size_t n) {
  const auto& t = foldTable();
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t f = t[static_cast<uint8_t>(p[i])];
    // w never passes i, so the in-place write never overwrites a byte not yet read. A blank is
    // skipped when the last written byte is a blank, so each whitespace run becomes one blank.
    // Example: "\t\n SELECT" gives " select".
    if (f == ' ' && w > 0 && p[w - 1] == ' ') continue;
    p[w++] = static_cast<char>(f);
  }
  return w;
}

}  // namespace zq::core::digest
