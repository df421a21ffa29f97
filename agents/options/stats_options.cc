/*
 * Declares the query-statistics options, turns the parsed values into the settled form the tasks
 * read, and runs start-up parsing. RegisterStatsOptions binds each option name to a field of a
 * caller-owned StatsOptions, so the Config parse writes straight into that struct. StatsConfigInit
 * must run first: it registers, parses, answers the help-secret and license requests, then applies
 * the log level and demands a host ID. SettleStats then works on a copy of the parsed struct: it
 * clamps the sample lengths, builds the tag lookup sets, lets the denylist switch off metric
 * dimensions, and converts the second-based options to durations.
 */
#include "agents/options/stats_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "agents/options/derive.h"
#include "agents/options/ranges.h"
#include "config/rules.h"
#include "log/level.h"
#include "log/log.h"
#include "process/exit.h"

namespace zq::agents::options {

const char* const kLicenseText =
    "zq-mysql-query: passive MySQL query monitoring agent.\n"
    "Copyright the zq-mysql-query authors. All rights reserved.\n"
    "\n"
    "This program includes: libpcap (BSD licence), RE2 (BSD licence), OpenSSL (Apache licence 2.0),\n"
    "zlib (zlib licence), libcurl (curl licence), nlohmann-json (MIT licence), fmt (MIT licence),\n"
    "Abseil (Apache licence 2.0).";

void RegisterStatsOptions(config::Config& cfg, StatsOptions& o) {
  using config::AtLeast;
  using config::InRange;
  using I = int64_t;
  // These names are hidden from normal usage output; help-secret prints them along with everything
  // else.
  cfg.Hide({"license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
            "disable-caller-metrics", "digest-stopwords", "enable-cardinality-metrics", "max-cardinality-slots",
            "dry-run", "tag-blacklist"});
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.helpSecret, "help-secret", "Print all configuration options");
  // The description is built at run time from the log level names, so it follows whatever
  // log::String returns for levels 0, 1 and 6.
  cfg.Add(&o.logLevel, "log-level",
          fmt::format("Logging level ({}, {}, ... {})", log::String(0), log::String(1), log::String(6)),
          InRange<I>(0, kMaxLogLevel));
  cfg.Add(&o.disableTagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disableDbMetrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disableUserMetrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disableCallerMetrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  cfg.Add(&o.hostId, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.digestMetrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&o.digestHexInObjectNames, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&o.digestStopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.maxSampleSlots, "max-sample-slots", "Max number of families to simultaneously keep sample data for",
          InRange<I>(1, kMaxSketchSize));
  cfg.Add(&o.tagDelimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(&o.maxTagSlots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates",
          InRange<I>(1, kMaxSketchSize));
  cfg.Add(&o.tagDenylist, "tag-denylist", "List of comma separated tags to be ignored");
  // Both names write the same field, so whichever is given, or parsed last, sets the one denylist.
  cfg.Add(&o.tagDenylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&o.tagAllowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&o.enableQueryTags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  cfg.Add(&o.dryRun, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.maxAvgDigestRate, "max-avg-digest-rate", "Maximum number of digests to send on average", AtLeast(0.0));
  // These two options are parsed into their fields, but nothing in this file reads them.
  cfg.Add(&o.enableCardinalityMetrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&o.maxCardinalitySlots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&o.sampleInterval, "sample-interval", "Number of seconds between mandatory sampling (per family)",
          SecondsRule());
  cfg.Add(&o.sampleMinFamilyTime, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling", SecondsRule());
  cfg.Add(&o.sampleRateLimit, "sample-rate-limit", "Minimum seconds between samples", AtLeast<I>(0));
  cfg.Add(&o.maxSampleLength, "max-sample-length", "Max length [truncation] for queries to be sampled", AtLeast<I>(0));
  cfg.Add(&o.maxImportantSampleLength, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled", AtLeast<I>(0));
  cfg.Add(&o.queryLog, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
}

SettledStats SettleStats(const StatsOptions& parsed, uint64_t subsamplingMultiplier) {
  SettledStats out;
  StatsOptions& s = out.options;
  s = parsed;
  s.maxSampleLength = ClampSampleLength(s.maxSampleLength);
  s.maxImportantSampleLength = ClampSampleLength(s.maxImportantSampleLength);
  // Runs after both clamps. For example, a max-sample-length of 0 clamps to 63488 and the default
  // important length of 16384 is then raised to 63488.
  if (s.maxImportantSampleLength < s.maxSampleLength) s.maxImportantSampleLength = s.maxSampleLength;
  s.subsamplingMultiplier = subsamplingMultiplier;
  // The sets are built from the copy, and repeated items collapse into one entry.
  out.tagDenylistSet.insert(s.tagDenylist.Items().begin(), s.tagDenylist.Items().end());
  out.tagAllowlistSet.insert(s.tagAllowlist.Items().begin(), s.tagAllowlist.Items().end());
  // References into the copy, so setting off below changes the settled options and never the
  // caller's parsed struct. The tag "origin" maps to disableCallerMetrics.
  const struct {
    const char* tag;
    bool& off;
  } dimensions[] = {{"db", s.disableDbMetrics}, {"user", s.disableUserMetrics}, {"origin", s.disableCallerMetrics}};
  for (const auto& d : dimensions) {
    if (!out.tagDenylistSet.count(d.tag)) continue;
    // Notes are added in array order (db, user, origin), and only for tags the denylist contains.
    out.notes.push_back(fmt::format("Disabling '{}' query tag metrics", d.tag));
    d.off = true;
  }
  // A failed conversion leaves the duration at zero rather than failing start-up.
  out.sampleInterval = SecondsToDuration(s.sampleInterval).value_or(std::chrono::nanoseconds(0));
  out.sampleMinFamilyTime = SecondsToDuration(s.sampleMinFamilyTime).value_or(std::chrono::nanoseconds(0));
  return out;
}

void StatsConfigInit(config::Config& cfg, StatsOptions& o) {
  RegisterStatsOptions(cfg, o);
  if (auto err = cfg.Parse(); !err.ok()) log::Fatalln(std::string(err.message()));
  // Checked before license, so if both are given only the usage text prints. Both checks come
  // before the host-id check, so they work without a host ID.
  if (o.helpSecret) {
    cfg.Usage(true);
    std::fflush(stdout);
    process::ExitProcess(0);
  }
  if (o.license) {
    std::cout << kLicenseText << "\n";
    std::cout.flush();
    process::ExitProcess(0);
  }
  // Applied only after a successful parse and the early exits, so the configured level governs the
  // logging that follows.
  log::SetLevel(static_cast<int>(o.logLevel));
  // A host ID of 0, the default, means none was given and is fatal.
  if (o.hostId == 0) log::Fatalln("host-id flag required.");
}

}  // namespace zq::agents::options
