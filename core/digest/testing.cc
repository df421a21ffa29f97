#include "core/digest/testing.h"

#include <stdexcept>

#include "core/digest/mysql/custom_digest.h"
#include "core/digest/settings.h"

namespace zq::core::digest::testing {
namespace {

void must(const SetError& e) {
  if (e) throw std::runtime_error(*e);
}

}  // namespace

void Apply(const Config& c) {
  ResetSettings();
  if (c.maxLength) SetMaxDigestLength(*c.maxLength);
  SetPfxCollapse(c.pfx);
  SetStopwords(c.stopwords);
  if (!c.protect.empty()) must(SetPreserveLiteralRegexp(c.protect));
  if (!c.delimiters.empty()) must(SetTagDelimiters(c.delimiters));
  if (!c.triggers.empty()) SetDigestFlagTriggers(SqlDigestFlags(c.triggerFlags), c.triggers);
  SetDenylistedTags(c.deny);
  SetAllowlistedTags(c.allow);
  must(SetColumnStripRegexp(c.columnsRe));
  if (!c.insertRe.empty()) must(SetColumnStripRegexp(c.insertRe, {"insert"}));
  if (!c.selectRe.empty()) must(SetColumnStripRegexp(c.selectRe, {"select"}));
  if (!c.updateRe.empty()) must(SetColumnStripRegexp(c.updateRe, {"update"}));
  if (!c.tablesRe.empty()) must(SetTablesStripRegexp(c.tablesRe));
  if (!c.whereRe.empty()) must(SetWhereClauseStripRegexp(c.whereRe));
}

Outcome Run(const Config& c, uint32_t flags, std::string text) {
  Apply(c);
  auto r = mysql::CustomDigest(std::span<char>(text.data(), text.size()), SqlDigestFlags(flags));
  Outcome o;
  o.digest = std::string(r.digest);
  o.verb = std::string(r.verb);
  for (const auto& t : r.tags) o.tags.emplace_back(t.Name, t.Value);
  o.truncated = r.truncated;
  return o;
}

}  // namespace zq::core::digest::testing
