// The MySQL and digest options into the decoder's settings.
#include "agents/options/mysql_options.h"

#include <gtest/gtest.h>

#include "agents/options/agent_options.h"
#include "agents/options/stats_options.h"
#include "core/digest/flags.h"

namespace zq::agents::options {
namespace {

using F = core::digest::SqlDigestFlags;

// Registers the three option tables the way start-up does, parses args and derives the decoder
// settings. The environment is emptied and the configuration file does not exist, so only args set
// values. A parse or derivation failure is reported through EXPECT and leaves decoder
// default-constructed, so the remaining checks in a test still run.
struct Tables {
  config::Config cfg;
  MySQLOptions mysql;
  AgentOptions agent;
  StatsOptions stats;
  proto::mysql::DecoderSettings decoder;

  explicit Tables(const std::vector<std::string>& args) {
    cfg.EnvPrefix = "ZQ";
    cfg.ConfigFile = "/nonexistent/zq.conf";
    cfg.SetEnvironment({});
    cfg.Init();
    RegisterMySQLOptions(cfg, mysql);
    RegisterAgentOptions(cfg, agent);
    RegisterStatsOptions(cfg, stats);
    auto err = cfg.Parse(args);
    EXPECT_TRUE(err.ok()) << err;
    // Called with the default empty set of debug ids.
    auto got = DecoderSettingsOf(mysql, agent, stats);
    EXPECT_TRUE(got.ok()) << got.status();
    if (got.ok()) decoder = *std::move(got);
  }
};

// Each case checks the combined flag bits and the ANSI-quotes mode. The defaults give 0 because
// every default choice maps to 0 and hex digesting is on by default, as the hex_off case shows by
// adding kSpareHex only when it is turned off.
TEST(OptionsMySQL, DigestFlagsAndModes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t flags;
    proto::mysql::AnsiQuotesMode ansi;
  } cases[] = {
      {"defaults", {}, 0, proto::mysql::kAnsiQuotesAutoOff},
      {"hex_off", {"-digest-hex-in-object-names=false"}, F::kSpareHex, proto::mysql::kAnsiQuotesAutoOff},
      {"strip_and_collapse", {"-strip-select-columns=on-truncate", "-collapse-select-tables=always"},
       F::kStripSelectColumnsOnTruncate | F::kStripSelectTablesAlways, proto::mysql::kAnsiQuotesAutoOff},
      {"tags_both", {"-digest-tags=both"}, F::kDigestTagNames | F::kDigestTagValues, proto::mysql::kAnsiQuotesAutoOff},
      {"all_kinds",
       {"-strip-update-columns=always", "-strip-insert-columns=always", "-collapse-where-conditions=on-truncate",
        "-truncate-multi-statements=always", "-strip-case=always"},
       F::kStripUpdateColumns | F::kStripInsertColumns | F::kStripWhereOnTruncate | F::kTruncateMultiStmt |
           F::kStripCaseAlways,
       proto::mysql::kAnsiQuotesAutoOff},
      {"ansi_true", {"-ansi-quotes=true"}, 0, proto::mysql::kAnsiQuotesOn},
      {"ansi_auto_true", {"-ansi-quotes=auto-true"}, 0, proto::mysql::kAnsiQuotesAutoOn},
      {"ansi_false", {"-ansi-quotes=false"}, 0, proto::mysql::kAnsiQuotesOff},
  };
  for (const auto& c : cases) {
    Tables t(c.args);
    EXPECT_EQ(t.decoder.baseDigestFlags, c.flags) << c.name;
    EXPECT_EQ(t.decoder.ansiQuotes, c.ansi) << c.name;
  }
}

// strip-insert-columns offers only false and always, so on-truncate fails at parse time, before
// any settings are derived.
TEST(OptionsMySQL, ChoicesRefuseUnknownNames) {
  config::Config cfg;
  MySQLOptions mysql;
  cfg.SetEnvironment({});
  cfg.ConfigFile = "/nonexistent/zq.conf";
  cfg.Init();
  RegisterMySQLOptions(cfg, mysql);
  EXPECT_EQ(cfg.Parse({"-strip-insert-columns=on-truncate"}).message(),
            "invalid value \"on-truncate\" for flag -strip-insert-columns: value not allowed");
}

TEST(OptionsMySQL, DecoderSettings) {
  Tables defaults({});
  EXPECT_TRUE(defaults.decoder.digest.digestFlagTriggers.empty());
  EXPECT_TRUE(defaults.decoder.rebuildEnabled);
  EXPECT_TRUE(defaults.decoder.isNotVitess);
  EXPECT_EQ(defaults.decoder.maxPrepStmts, 500u);
  EXPECT_EQ(defaults.decoder.rtimeWarn, std::chrono::hours(1));

  // trigger-flags without any trigger strings leaves the trigger list empty.
  Tables noTriggers({"-trigger-flags=both"});
  EXPECT_TRUE(noTriggers.decoder.digest.digestFlagTriggers.empty());

  // Two comma-separated triggers; "both" yields the three column-strip bits plus the SELECT table
  // collapse.
  Tables triggers({"-trigger-flags=both", "-digest-flag-triggers=FROM big_table,JOIN"});
  EXPECT_EQ(triggers.decoder.digest.digestFlagTriggers.size(), 2u);
  EXPECT_EQ(triggers.decoder.digest.triggerFlags.bits,
            F::kStripSelectColumns | F::kStripUpdateColumns | F::kStripInsertColumns | F::kStripSelectTablesAlways);

  Tables sampling({"-disable-sampling"});
  EXPECT_FALSE(sampling.decoder.rebuildEnabled);
  Tables queryLog({"-disable-sampling", "-query-log=/tmp/q.csv"});
  EXPECT_TRUE(queryLog.decoder.rebuildEnabled);

  // stmt-rebuild-prob parses alongside the others without error, while the values that are used
  // arrive as given.
  Tables vitess({"-metrics-agent-name=zq-vitess-metrics", "-max-prep-stmts=7", "-rtime-warn=90s",
                 "-stmt-rebuild-prob=0.75", "-max-execute-payload=100"});
  EXPECT_FALSE(vitess.decoder.isNotVitess);
  EXPECT_EQ(vitess.decoder.maxPrepStmts, 7u);
  EXPECT_EQ(vitess.decoder.maxExecutePayload, 100u);
  EXPECT_EQ(vitess.decoder.rtimeWarn, std::chrono::seconds(90));

  // The general strip pattern fills every verb's slot, and the blacklist check runs through the
  // compiled pattern.
  Tables strip({"-strip-columns-regexp=^SELECT", "-digest-protect-regexp=x", "-digest-blacklist-pattern=^select 1"});
  for (const auto& re : strip.decoder.digest.columnStripRegexp) EXPECT_NE(re, nullptr);
  EXPECT_NE(strip.decoder.digest.preserveLiteralRegexp, nullptr);
  EXPECT_TRUE(strip.decoder.BlacklistMatches("select 1"));

  // A per-verb pattern alone fills only its own slot.
  Tables onlySelect({"-strip-columns-regexp-select=^SELECT"});
  EXPECT_EQ(onlySelect.decoder.digest.columnStripRegexp[core::digest::kVerbInsert], nullptr);
  EXPECT_NE(onlySelect.decoder.digest.columnStripRegexp[core::digest::kVerbSelect], nullptr);
}

// The digest scan limit: -1 (as the help says) and 0 are the longest
// digest, and so is anything above it; below -1 is refused when read.
TEST(OptionsMySQL, DigestLength) {
  // Each text is checked twice: once through option parsing and DecoderSettingsOf, and once
  // through DefaultDecoderSettings with the parsed value; both must give the same limit.
  struct Case {
    const char* text;
    int64_t limit;
  } cases[] = {{"-1", 65000}, {"0", 65000}, {"1", 1}, {"2048", 2048}, {"65000", 65000}, {"70000", 65000}};
  for (const auto& c : cases) {
    Tables t({std::string("-max-digest-length=") + c.text});
    EXPECT_EQ(t.decoder.digest.maxDigestLength, c.limit) << c.text;
    EXPECT_EQ(DefaultDecoderSettings(t.agent.maxDigestLength).digest.maxDigestLength, c.limit) << c.text;
  }
  config::Config cfg;
  AgentOptions agent;
  cfg.SetEnvironment({});
  cfg.ConfigFile = "/nonexistent/zq.conf";
  cfg.Init();
  RegisterAgentOptions(cfg, agent);
  // -5 is below kMinMaxDigestLength, so it fails during parsing and never reaches
  // EffectiveMaxDigestLength.
  EXPECT_EQ(cfg.Parse({"-max-digest-length=-5"}).message(),
            "invalid value \"-5\" for flag -max-digest-length: value out of range: it must be at least -1");
}

// A pattern that does not compile is the error with its fatal line's text.
TEST(OptionsMySQL, InvalidPatterns) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-digest-blacklist-pattern=("}, "Invalid blacklist regex. Regex failed to compile"},
      {{"-strip-columns-regexp=("}, "Invalid strip-columns-regexp regexp \"(\" : "},
      {{"-strip-columns-regexp-update=("}, "Invalid strip-columns-regexp-update regexp \"(\" : "},
      {{"-digest-protect-regexp=("}, "Invalid digest-protect-regexp regexp \"(\" : "},
      {{"-collapse-tables-regexp-select=("}, "Invalid collapse-tables-regexp-select regexp \"(\" : "},
      {{"-collapse-where-cond-regexp=("}, "Invalid collapse-where-condition-regexp regexp \"(\" : "},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    MySQLOptions mysql;
    AgentOptions agent;
    StatsOptions stats;
    cfg.SetEnvironment({});
    cfg.ConfigFile = "/nonexistent/zq.conf";
    cfg.Init();
    RegisterMySQLOptions(cfg, mysql);
    // Parsing must succeed here, because patterns are compiled only when the settings are derived.
    ASSERT_TRUE(cfg.Parse(c.args).ok()) << c.args[0];
    auto got = DecoderSettingsOf(mysql, agent, stats);
    ASSERT_FALSE(got.ok()) << c.args[0];
    // Only the prefix is compared, because the digester's own message follows it.
    EXPECT_TRUE(std::string(got.status().message()).starts_with(c.error)) << got.status();
  }
}

}  // namespace
}  // namespace zq::agents::options
