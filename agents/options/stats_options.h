// The query-statistics options and the one parse of every configuration
// source (StatsConfigInit).
//
// StatsOptions is also the settings value the statistics and sampling tasks
// read: every field holds the agent's default until the parse and the
// start-up adjustments (ConfigInit) change it, and is read-only once the
// tasks start.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/string_slice.h"
#include "core/digest/delimiters.h"

namespace zq::agents::options {

struct StatsOptions {
  bool license = false;
  bool helpSecret = false;
  int64_t logLevel = 4;  // INFO
  bool disableTagging = false;
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  uint64_t hostId = 0;
  bool digestMetrics = true;
  bool digestHexInObjectNames = true;
  config::StringSlice digestStopwords;
  int64_t maxSampleSlots = 7500;
  core::digest::DelimitersType tagDelimiters;  // "= "
  int64_t maxTagSlots = 1000000;
  config::StringSlice tagDenylist{"uuid"};  // also tag-blacklist
  config::StringSlice tagAllowlist;
  bool enableQueryTags = true;
  bool dryRun = false;
  double maxAvgDigestRate = 10;
  bool enableCardinalityMetrics = false;  // accepted, no effect
  int64_t maxCardinalitySlots = 0;        // accepted, no effect
  double sampleInterval = 360;            // seconds
  double sampleMinFamilyTime = 1;         // seconds
  int64_t sampleRateLimit = 120;
  int64_t maxSampleLength = 4096;
  int64_t maxImportantSampleLength = 16384;
  std::string queryLog;
  // Not an option: 2^capture-subsampling under subsample-scaling, else 1.
  uint64_t subsamplingMultiplier = 1;
};

// Appends the hidden names and registers the 28 options.
void RegisterStatsOptions(config::Config& cfg, StatsOptions& o);

// Registers, parses every source, answers help-secret and license (status
// 0), sets the log level and requires host-id. A parse error is a fatal log
// line (status 1).
void StatsConfigInit(config::Config& cfg, StatsOptions& o);

// The statistics options as the tasks read them, and what start-up derives
// from them besides.
struct SettledStats {
  // The parsed options with the sample lengths brought into range (0 or
  // above 63488: 63488; the important length at least the other) and the
  // per-db, per-user and per-caller metrics that tag-denylist names ("db",
  // "user", "origin") switched off; subsamplingMultiplier set.
  StatsOptions options;
  // The information lines telling of the switches, in order.
  std::vector<std::string> notes;
  std::set<std::string> tagDenylistSet;
  std::set<std::string> tagAllowlistSet;
  std::chrono::nanoseconds sampleInterval{0};
  std::chrono::nanoseconds sampleMinFamilyTime{0};
};

// Pure. The seconds options' range keeps both durations within 64 bits.
SettledStats SettleStats(const StatsOptions& parsed, uint64_t subsamplingMultiplier);

// The fixed text printed by -license.
extern const char* const kLicenseText;

}  // namespace zq::agents::options
