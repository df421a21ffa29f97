/*
 * Builds the MySQL and digest option records, registers them on a config::Config, and turns the
 * parsed values into the MySQL decoder's settings. The constructor gives each StringChoose option
 * its allowed names and the digest-flag bits each name stands for. RegisterMySQLOptions binds the
 * fields to option names, so parsing writes straight into the same MySQLOptions. DecoderSettingsOf
 * then reads that record, plus the few agent and statistics options it needs, ORs the chosen bits
 * into the base flags and compiles the patterns, returning the first pattern error instead of
 * settings. DefaultDecoderSettings runs that same path on default records.
 */
#include "agents/options/mysql_options.h"

#include <fmt/format.h>

#include "agents/options/agent_options.h"
#include "agents/options/derive.h"
#include "agents/options/stats_options.h"
#include "config/rules.h"
#include "core/digest/flags.h"
#include "log/log.h"
#include "xnet/quote.h"

namespace zq::agents::options {

using config::NewStringChooseMap;
using F = core::digest::SqlDigestFlags;

namespace {

// What the "collapse-columns" trigger strips: the column lists of SELECT,
// UPDATE and INSERT.
constexpr uint32_t kCollapseColumns = F::kStripSelectColumns | F::kStripUpdateColumns | F::kStripInsertColumns;

}  // namespace

// Each choice maps names to flag bits, and its first argument is the default name. A name mapped
// to 0 adds no bit, so the defaults leave BaseDigestFlags at 0 apart from kSpareHex. ansi-quotes
// maps every name to 0 because AnsiQuotesModeOf reads it by name, not through Int().
// strip-insert-columns has no on-truncate name, so that value is refused during parsing.
MySQLOptions::MySQLOptions()
    : ansiQuotes(NewStringChooseMap("auto-false", {{"false", 0}, {"auto-false", 0}, {"auto-true", 0}, {"true", 0}})),
      truncateMultiStatements(NewStringChooseMap("false", {{"false", 0}, {"always", F::kTruncateMultiStmt}})),
      stripSelectColumns(NewStringChooseMap(
          "false",
          {{"false", 0}, {"always", F::kStripSelectColumns}, {"on-truncate", F::kStripSelectColumnsOnTruncate}})),
      stripUpdateColumns(NewStringChooseMap(
          "false",
          {{"false", 0}, {"always", F::kStripUpdateColumns}, {"on-truncate", F::kStripUpdateColumnsOnTruncate}})),
      stripInsertColumns(NewStringChooseMap("false", {{"false", 0}, {"always", F::kStripInsertColumns}})),
      stripCase(NewStringChooseMap("false", {{"false", 0}, {"always", F::kStripCaseAlways}})),
      digestTags(NewStringChooseMap("no", {{"no", 0},
                                           {"name", F::kDigestTagNames},
                                           {"value", F::kDigestTagValues},
                                           {"both", F::kDigestTagNames | F::kDigestTagValues}})),
      collapseSelectTables(NewStringChooseMap(
          "false",
          {{"false", 0}, {"always", F::kStripSelectTablesAlways}, {"on-truncate", F::kStripSelectTablesOnTruncate}})),
      collapseWhereConditions(NewStringChooseMap(
          "false", {{"false", 0}, {"always", F::kStripWhereAlways}, {"on-truncate", F::kStripWhereOnTruncate}})),
      triggerFlags(NewStringChooseMap("collapse-columns",
                                      {{"collapse-columns", kCollapseColumns},
                                       {"collapse-tables", F::kStripSelectTablesAlways},
                                       {"both", kCollapseColumns | F::kStripSelectTablesAlways}})) {}

void RegisterMySQLOptions(config::Config& cfg, MySQLOptions& o) {
  // The ten hidden names are still added below and still parse: the tests set strip-select-columns
  // and digest-tags on the command line.
  cfg.Hide({"strip-select-columns", "strip-update-columns", "strip-insert-columns", "strip-columns-regexp",
            "strip-columns-regexp-insert", "strip-columns-regexp-select", "strip-columns-regexp-update",
            "send-sql-bytes", "digest-tags", "stmt-rebuild-prob"});
  cfg.Add(&o.compressionSupport, "compression-support", "Support mysql compressed protocol. Enabled by default.");
  cfg.Add(&o.maxPrepStmts, "max-prep-stmts", "Maximum number of prepared statements to keep track of per connection");
  // Registered only so that stmt-rebuild-prob still parses; DecoderSettingsOf never reads
  // stmtRebuildProb.
  cfg.Add(&o.stmtRebuildProb, "stmt-rebuild-prob", "DEPRECATED");
  cfg.Add(&o.maxExecutePayload, "max-execute-payload", "Maximum size of an executed prepared statement to sample");
  cfg.Add(&o.digestBlacklistPattern, "digest-blacklist-pattern",
          "Regular expression describing the queries that should not be reported. Queries whose digest match the "
          "regular expression will not show up in the web interface, and will have no metrics reported.");
  // The rule refuses a negative duration when the option is read, while zero is still allowed.
  cfg.Add(&o.rtimeWarn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug",
          config::AtLeast(std::chrono::nanoseconds(0)));
  cfg.Add(&o.ansiQuotes, "ansi-quotes", "Use sql_mode = ANSI_QUOTES");
  cfg.Add(&o.truncateMultiStatements, "truncate-multi-statements", "When digesting, keep only the first statement");
  cfg.Add(&o.stripSelectColumns, "strip-select-columns", "When digesting, strip columns from SELECT [SELECT..FROM]");
  cfg.Add(&o.stripUpdateColumns, "strip-update-columns", "When digesting, strip columns from UPDATE [SET..WHERE]");
  cfg.Add(&o.stripInsertColumns, "strip-insert-columns", "When digesting, strip columns from INSERT");
  cfg.Add(&o.stripCase, "strip-case", "When digesting, remove CASE..END content");
  cfg.Add(&o.stripColumnsRegexp, "strip-columns-regexp",
          "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.Add(&o.stripColumnsRegexpInsert, "strip-columns-regexp-insert",
          "When digesting, strip columns from INSERT when query matches regexp");
  cfg.Add(&o.stripColumnsRegexpSelect, "strip-columns-regexp-select",
          "When digesting, strip columns from SELECT when query matches regexp");
  cfg.Add(&o.stripColumnsRegexpUpdate, "strip-columns-regexp-update",
          "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Add(&o.digestProtectRegexp, "digest-protect-regexp", "When digesting, protect literals that match the regexp");
  cfg.Add(&o.sendSqlBytes, "send-sql-bytes", "Send host.queries.**.sql_bytes debugging metric");
  cfg.Add(&o.digestTags, "digest-tags", "Whether to digest tag components");
  cfg.Add(&o.collapseSelectTables, "collapse-select-tables",
          "When digesting, collapse tables referenced in SELECT statements [SELECT..FROM]");
  cfg.Add(&o.collapseTablesRegexpSelect, "collapse-tables-regexp-select",
          "When digesting, collapse tables from SELECT when query matches regexp");
  cfg.Add(&o.collapseWhereConditions, "collapse-where-conditions",
          "When digesting, collapse the conditions referenced in the WHERE clause of statements");
  cfg.Add(&o.collapseWhereCondRegexp, "collapse-where-cond-regexp",
          "When digesting, collapse the conditions referenced in the WHERE clause when query matches regexp");
  // The two options work as a pair: DecoderSettingsOf installs the trigger-flags bits only when at
  // least one trigger string is given.
  cfg.Add(&o.digestFlagTriggers, "digest-flag-triggers",
          "A comma-delimited list of strings to search for when digesting queries. If a match is found, apply the "
          "flags specified by the --trigger-flags option.");
  cfg.Add(&o.triggerFlags, "trigger-flags",
          "Specify whether to collapse columns, tables, or both when a digest trigger is matched.");
}

// ORs the Int() value of the eight flag choices in 64 bits, then narrows the result to 32 bits;
// every value the constructor maps is a 32-bit flag set. For example,
// strip-select-columns=on-truncate with collapse-select-tables=always gives
// kStripSelectColumnsOnTruncate | kStripSelectTablesAlways, and the default digestHexInObjectNames
// of true adds nothing.
uint32_t BaseDigestFlags(const MySQLOptions& o, bool digestHexInObjectNames) {
  uint64_t flags = o.stripSelectColumns.Int() | o.stripUpdateColumns.Int() | o.stripInsertColumns.Int() |
                   o.digestTags.Int() | o.collapseSelectTables.Int() | o.collapseWhereConditions.Int() |
                   o.truncateMultiStatements.Int() | o.stripCase.Int();
  if (!digestHexInObjectNames) flags |= F::kSpareHex;
  return static_cast<uint32_t>(flags);
}

namespace {

// The digester's error for a pattern, as the option's fatal line.
absl::Status Invalid(const core::digest::SetError& err, std::string_view option, const std::string& pattern) {
  // A SetError that tests false means the pattern was accepted. Otherwise the text names the
  // option and quotes the pattern: "(" for strip-columns-regexp gives `Invalid
  // strip-columns-regexp regexp "(" : ` followed by the digester's own message.
  if (!err) return absl::OkStatus();
  return absl::InvalidArgumentError(fmt::format("Invalid {} regexp {} : {}", option, xnet::Quote(pattern), *err));
}

// The column-strip, literal-protect, table-collapse and where-collapse
// patterns and the flag triggers; the first invalid pattern is the error.
absl::Status SetDigestPatterns(const MySQLOptions& o, core::digest::Settings& dg) {
  // An empty pattern here clears every verb's pattern.
  if (auto st = Invalid(dg.SetColumnStripRegexp(o.stripColumnsRegexp), "strip-columns-regexp", o.stripColumnsRegexp);
      !st.ok()) {
    return st;
  }
  // These run after the general call, so a per-verb pattern is the last one set for its verb.
  // Empty entries are skipped. With only strip-columns-regexp-select given, only the SELECT slot
  // gets a regexp, and the INSERT slot stays null.
  const std::pair<const std::string*, const char*> perVerb[] = {
      {&o.stripColumnsRegexpInsert, "insert"}, {&o.stripColumnsRegexpSelect, "select"},
      {&o.stripColumnsRegexpUpdate, "update"}};
  for (const auto& [pattern, verb] : perVerb) {
    if (pattern->empty()) continue;
    // The option name in the error is built from the verb, so "update" is reported as
    // strip-columns-regexp-update.
    if (auto st = Invalid(dg.SetColumnStripRegexp(*pattern, {verb}), std::string("strip-columns-regexp-") + verb,
                          *pattern);
        !st.ok()) {
      return st;
    }
  }
  // Each optional pattern with the name its error line gives it.
  const struct {
    const std::string& pattern;
    // A pointer to the Settings setter; the loop below calls it on dg, so one loop serves all
    // three patterns.
    core::digest::SetError (core::digest::Settings::*set)(std::string_view);
    const char* option;
  } optional[] = {
      {o.digestProtectRegexp, &core::digest::Settings::SetPreserveLiteralRegexp, "digest-protect-regexp"},
      {o.collapseTablesRegexpSelect, &core::digest::Settings::SetTablesStripRegexp, "collapse-tables-regexp-select"},
      {o.collapseWhereCondRegexp, &core::digest::Settings::SetWhereClauseStripRegexp,
       "collapse-where-condition-regexp"},
  };
  for (const auto& p : optional) {
    if (p.pattern.empty()) continue;
    // Skipped empty patterns leave that digester setting as it was; the first pattern that fails
    // returns at once, and the later ones are not set.
    if (auto st = Invalid((dg.*p.set)(p.pattern), p.option, p.pattern); !st.ok()) return st;
  }
  // Triggers are installed only for a non-empty list, so -trigger-flags=both on its own changes
  // nothing. With both options given, "both" installs kCollapseColumns | kStripSelectTablesAlways.
  if (!o.digestFlagTriggers.empty()) {
    dg.SetDigestFlagTriggers(core::digest::SqlDigestFlags(static_cast<uint32_t>(o.triggerFlags.Int())),
                             o.digestFlagTriggers.Items());
  }
  return absl::OkStatus();
}

// Matches by name. Any name other than the first three, which the constructor limits to "true",
// gives kAnsiQuotesOn.
proto::mysql::AnsiQuotesMode AnsiQuotesModeOf(const config::StringChoose& choice) {
  if (choice.Is("false")) return proto::mysql::kAnsiQuotesOff;
  if (choice.Is("auto-false")) return proto::mysql::kAnsiQuotesAutoOff;
  if (choice.Is("auto-true")) return proto::mysql::kAnsiQuotesAutoOn;
  return proto::mysql::kAnsiQuotesOn;
}

}  // namespace

// Worked values: -1 and 0 give kMaxDigestLengthLimit, 70000 is cut down to that limit, and 2048
// stays 2048.
int64_t EffectiveMaxDigestLength(int64_t option) {
  return option <= 0 || option > kMaxDigestLengthLimit ? kMaxDigestLengthLimit : option;
}

absl::StatusOr<proto::mysql::DecoderSettings> DecoderSettingsOf(const MySQLOptions& o, const AgentOptions& agent,
                                                                const StatsOptions& stats,
                                                                const std::set<uint64_t>& debugIds) {
  proto::mysql::DecoderSettings d;
  d.compressionSupport = o.compressionSupport;
  // The value is clamped before narrowing, so a uint64 above UINT32_MAX becomes UINT32_MAX instead
  // of wrapping; maxPrepStmts below does the same.
  d.maxExecutePayload = static_cast<uint32_t>(std::min<uint64_t>(o.maxExecutePayload, UINT32_MAX));
  // Statements are rebuilt while sampling is on or a query log is being written. -disable-sampling
  // alone turns rebuilding off, and adding -query-log turns it back on.
  d.rebuildEnabled = !agent.disableSampling || !stats.queryLog.empty();
  d.maxPrepStmts = static_cast<uint32_t>(std::min<uint64_t>(o.maxPrepStmts, UINT32_MAX));
  d.rtimeWarn = o.rtimeWarn;
  d.connIdTagLevel = agent.tagWithConnIdLevel;
  // Only a non-empty pattern is compiled. A failure returns a fixed message that does not quote
  // the pattern, before any digest setting is made.
  if (!o.digestBlacklistPattern.empty() && !d.SetQueryBlacklistRegexp(o.digestBlacklistPattern).ok()) {
    return absl::InvalidArgumentError("Invalid blacklist regex. Regex failed to compile");
  }
  d.ansiQuotes = AnsiQuotesModeOf(o.ansiQuotes);
  // The spare-hex bit comes from the statistics table's digestHexInObjectNames, not from a MySQL
  // option.
  d.baseDigestFlags = BaseDigestFlags(o, stats.digestHexInObjectNames);

  auto& dg = d.digest;
  dg.SetMaxDigestLength(EffectiveMaxDigestLength(agent.maxDigestLength));
  dg.SetPfxCollapse(agent.digestPfxCollapse.Items());
  dg.SetStopwords(stats.digestStopwords.Items());
  dg.tagDelimiters = stats.tagDelimiters;
  // Pattern errors are passed up unchanged, and the settings built so far are dropped.
  if (auto st = SetDigestPatterns(o, dg); !st.ok()) return st;

  // A case-sensitive substring test: an agent name such as zq-vitess-metrics clears isNotVitess.
  d.isNotVitess = agent.metricsAgentName.find("vitess") == std::string::npos;
  d.tagDenylist = stats.tagDenylist.Items();
  d.tagAllowlist = stats.tagAllowlist.Items();
  d.debugQueries.insert(debugIds.begin(), debugIds.end());
  return d;
}

proto::mysql::DecoderSettings DefaultDecoderSettings(int64_t maxDigestLength) {
  // Only maxDigestLength differs from the default records, and it goes through
  // EffectiveMaxDigestLength exactly as at start-up, so -1 yields the limit.
  AgentOptions agent;
  agent.maxDigestLength = maxDigestLength;
  // The defaults hold no pattern, so there is no error to tell.
  return *DecoderSettingsOf(MySQLOptions(), agent, StatsOptions());
}

}  // namespace zq::agents::options
