// The MySQL and digest options, and what they set in the decoder's
// settings (DecoderSettings) once every source has been applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "absl/status/statusor.h"

#include "agents/options/agent_options.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "config/config.h"
#include "config/string_choose.h"
#include "config/string_slice.h"

namespace zq::agents::options {

struct StatsOptions;

struct MySQLOptions {
  bool compressionSupport = true;
  uint64_t maxPrepStmts = 500;
  double stmtRebuildProb = 0;  // accepted, no effect
  uint64_t maxExecutePayload = 4096;
  std::string digestBlacklistPattern;
  std::chrono::nanoseconds rtimeWarn = std::chrono::hours(1);
  config::StringChoose ansiQuotes;
  config::StringChoose truncateMultiStatements;
  config::StringChoose stripSelectColumns;
  config::StringChoose stripUpdateColumns;
  config::StringChoose stripInsertColumns;
  config::StringChoose stripCase;
  std::string stripColumnsRegexp;
  std::string stripColumnsRegexpInsert;
  std::string stripColumnsRegexpSelect;
  std::string stripColumnsRegexpUpdate;
  std::string digestProtectRegexp;
  bool sendSqlBytes = false;
  config::StringChoose digestTags;
  config::StringChoose collapseSelectTables;
  std::string collapseTablesRegexpSelect;
  config::StringChoose collapseWhereConditions;
  std::string collapseWhereCondRegexp;
  config::StringSlice digestFlagTriggers;
  config::StringChoose triggerFlags;

  // The eleven choices with their names, values and defaults.
  MySQLOptions();
};

// Appends the ten hidden names and registers the 25 options.
void RegisterMySQLOptions(config::Config& cfg, MySQLOptions& o);

// The MySQL decoder's and the digester's settings from the MySQL and
// digest options and the few agent and statistics options they read
// (max-digest-length, digest-pfx-collapse, digest-stopwords, tag-delimiters,
// the tag lists, disable-sampling, query-log, tag-with-conn-id-level,
// metrics-agent-name, digest-hex-in-object-names), with the debugged query
// ids. Pure: the one place that brings max-digest-length into range. An
// invalid pattern is the error with the fatal line's text.
absl::StatusOr<proto::mysql::DecoderSettings> DecoderSettingsOf(const MySQLOptions& o, const AgentOptions& agent,
                                                                const StatsOptions& stats,
                                                                const std::set<uint64_t>& debugIds = {});

// The digest scan limit max-digest-length gives: -1, 0 or above 65000
// (the longest digest) give 65000.
int64_t EffectiveMaxDigestLength(int64_t option);

// The base digest flags of the chosen names (without the ANSI-quotes bit).
uint32_t BaseDigestFlags(const MySQLOptions& o, bool digestHexInObjectNames);

// The decoder and digester as the agent sets them up when no option but
// max-digest-length is given, from the same option records, defaults and
// function as its start-up: the tools that replay captures use it, so that
// a statement gets the same digest and query id from them as from the
// agent (the tag lists included: tags named "uuid" are dropped).
proto::mysql::DecoderSettings DefaultDecoderSettings(int64_t maxDigestLength = kDefaultMaxDigestLength);

}  // namespace zq::agents::options
