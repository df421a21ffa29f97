/*
 * Turns a test Config into Settings, throwing on any setter error, and runs one digest through the
 * MySQL entry with a tag policy built from the config's deny and allow lists.
 */
#include "core/digest/testing.h"

#include <stdexcept>

#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"

namespace zq::core::digest::testing {
namespace {

// A SetError that holds a message aborts the case with that message as the exception text.
void must(const SetError& e) {
  if (e) throw std::runtime_error(*e);
}

}  // namespace

Settings Make(const Config& c) {
  Settings s;
  if (c.maxLength) s.SetMaxDigestLength(*c.maxLength);
  s.SetPfxCollapse(c.pfx);
  s.SetStopwords(c.stopwords);
  if (!c.protect.empty()) must(s.SetPreserveLiteralRegexp(c.protect));
  if (!c.delimiters.empty()) must(s.SetTagDelimiters(c.delimiters));
  if (!c.triggers.empty()) s.SetDigestFlagTriggers(SqlDigestFlags(c.triggerFlags), c.triggers);
  // Called even when columnsRe is empty, unlike the verb-bound patterns below, which are set after
  // it.
  must(s.SetColumnStripRegexp(c.columnsRe));
  if (!c.insertRe.empty()) must(s.SetColumnStripRegexp(c.insertRe, {"insert"}));
  if (!c.selectRe.empty()) must(s.SetColumnStripRegexp(c.selectRe, {"select"}));
  if (!c.updateRe.empty()) must(s.SetColumnStripRegexp(c.updateRe, {"update"}));
  if (!c.tablesRe.empty()) must(s.SetTablesStripRegexp(c.tablesRe));
  if (!c.whereRe.empty()) must(s.SetWhereClauseStripRegexp(c.whereRe));
  return s;
}

Outcome Run(const Config& c, uint32_t flags, std::string text) {
  const Settings s = Make(c);
  TagPolicySource tags;
  // Each call replaces only its own set; with a non-empty allow list, TagPolicy::Allows ignores
  // the deny set.
  tags.SetDenylisted(c.deny);
  tags.SetAllowlisted(c.allow);
  // text is a copy taken by value, so the digest may rewrite it through the span without touching
  // the caller's string.
  auto r = mysql::CustomDigest(s, std::span<char>(text.data(), text.size()), SqlDigestFlags(flags), nullptr, &tags);
  Outcome o;
  o.digest = std::string(r.digest);
  o.verb = std::string(r.verb);
  for (const auto& t : r.tags) o.tags.emplace_back(t.Name, t.Value);
  o.truncated = r.truncated;
  return o;
}

}  // namespace zq::core::digest::testing
