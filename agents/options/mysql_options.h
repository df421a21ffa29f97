// The MySQL and digest options, and what they set in the decoder's
// settings (DecoderSettings) once every source has been applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agents/proto/mysql/decoder_settings.h"
#include "config/config.h"
#include "config/string_choose.h"
#include "config/string_slice.h"

namespace zq::agents::options {

struct AgentOptions;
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

// The parsed MySQL and digest options (and the few agent and statistics
// options they depend on) into the decoder's settings. Invalid patterns
// are fatal log lines (status 1).
void ApplyMySQLOptions(const MySQLOptions& o, const AgentOptions& agent, const StatsOptions& stats,
                       proto::mysql::DecoderSettings& decoder);

// The base digest flags of the chosen names (without the ANSI-quotes bit).
uint32_t BaseDigestFlags(const MySQLOptions& o, bool digestHexInObjectNames);

// The digester's scan limit (already clamped), prefix collapse, stop words
// and tag delimiters from the agent and statistics options.
void ApplyDigestOptions(const AgentOptions& agent, const StatsOptions& stats, core::digest::Settings& digest);

// The decoder and digester as the agent sets them up when no option is
// given, from the same option records, defaults and steps as its start-up:
// the tools that replay captures use it, so that a statement gets the
// same digest and query id from them as from the agent (the tag lists
// included: tags named "uuid" are dropped).
proto::mysql::DecoderSettings DefaultDecoderSettings();

}  // namespace zq::agents::options
