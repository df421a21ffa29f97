// The agent options: capture, API, log target, lock file, sampling,
// digest limits, sample filters and the fan-out. One process-wide value,
// written by the parse and ConfigInit's adjustments, read freely once the
// tasks start.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <re2/re2.h>

#include "absl/status/statusor.h"
#include "agents/proto/tcp/sniffer/sniffer_factory.h"
#include "config/config.h"
#include "config/string_choose.h"
#include "config/string_slice.h"
#include "keelhold/keelhold.h"

namespace zq::agents::options {

// Defaults that belong to this installation's layout.
inline constexpr const char* kDefaultApiURI = "https://api.orvelle.com/api";
inline constexpr const char* kDefaultAggregatorSocket = "{RUNDIR}/orvelle/zq-aggregator/aggregator.sock";
inline constexpr const char* kDefaultAggregatorUDP = "127.0.0.1:8034";
inline constexpr int64_t kDefaultMaxDigestLength = 2048;

struct AgentOptions {
  std::string metricsAgentName = "zq-mysql-metrics";
  uint64_t tagWithConnIdLevel = 0;
  double robustRate = 1;
  std::chrono::nanoseconds robustTimeout = std::chrono::seconds(5);
  config::StringSlice aggrURI{kDefaultAggregatorSocket, kDefaultAggregatorUDP};
  std::string proxyURI;
  std::string apiURI = kDefaultApiURI;
  bool overrideOSCerts = false;
  bool skipCerts = false;
  bool aggrBinProto = true;
  int64_t sampleBatchSize = 0;  // accepted, no effect
  std::string apiToken;
  int64_t queryObfuscation = 0;
  std::string dumpFile;
  std::string pcapHelper;
  std::string captureDevice;
  std::string captureMode = "sync";
  int64_t captureBuflen = 8388608;
  int64_t captureSnaplen = 65552;
  int64_t captureTimeout = 0;
  config::StringChoose supportIPv6 = config::NewStringChoose("auto", {"false", "true"});
  int64_t vlanLevel = 0;
  int64_t vlanId = 0;
  std::string bindingAddInterfaces;
  int64_t maxConn = 8000;
  std::string binding;
  uint64_t captureSubsampling = 0;
  bool subsampleScaling = true;
  std::string logDir = "/var/log/orvelle/";
  std::string logType = "file";
  int64_t logMaxSize = 50;  // MB
  int64_t logMaxBackups = 5;
  std::string profiling;
  bool fetchConfig = true;
  int64_t queryLogBufferSize = 4096;
  std::string lockDir = "/var/lock/orvelle";
  std::string pidDir = "/var/run";  // accepted, no effect
  int64_t streamLengthLimit = 400;
  // Sampling, digests and filters.
  bool disableSampling = false;
  bool dynSampleText = false;
  std::string queryCommentPattern;  // accepted, no effect
  int64_t maxDigestLength = kDefaultMaxDigestLength;
  std::string mysqlMetricsURI;  // accepted, no effect
  std::string runDir = "/var/run/orvelle";
  int64_t maxQuerySlots = 20000;
  config::StringSlice digestPfxCollapse{"temp_", "tmp_", "i_tmp_"};
  std::string queryWhitelistPattern;
  std::string queryBlacklistPattern;
  std::string queryAuditPattern;
  bool enableAuditFirstFilter = false;
  int64_t numProcs = 1;
  int64_t digestQueueSize = 500;
  bool blockFanout = false;
  std::string debugQueries;
  bool autolimitDigestRate = true;
};

// Appends the 26 hidden names and registers the 55 options in their order.
void RegisterAgentOptions(config::Config& cfg, AgentOptions& o);

// The capture settings every sniffer is made with. Pure: the options'
// ranges keep every length within an int.
proto::tcp::sniffer::CaptureSettings CaptureSettingsOf(const AgentOptions& o, bool ipv6);

// The fault-tolerant runner's options: robust-rate and robust-timeout, no
// retry delay, stacks printed, faults logged as warnings.
keelhold::RunOptions RunnerOptionsOf(const AgentOptions& o);

// The sample filters the options configure, for the sampling task's chain.
struct SampleFilterSettings {
  // Pattern filter: both null is the pass-through filter.
  std::shared_ptr<const RE2> whitelist;
  std::shared_ptr<const RE2> blacklist;
  // Extra filters, in chain order: audit (when set), audit-first (when
  // on, over a sketch of auditFirstSlots keys), then the debug-queries
  // filter over debugIds (pass-through when empty).
  std::shared_ptr<const RE2> audit;
  bool auditFirst = false;
  int64_t auditFirstSlots = 0;
  std::set<uint64_t> debugIds;
};

// The filters of the audit, whitelist and blacklist patterns, the
// audit-first switch (over max-sample-slots keys) and the debugged query
// ids (those flagged true, 0 left out). Pure; an invalid pattern is the
// error with its fatal line's text.
absl::StatusOr<SampleFilterSettings> SampleFiltersOf(const AgentOptions& o, int64_t maxSampleSlots,
                                                     const std::map<uint64_t, bool>& debugQueries);

}  // namespace zq::agents::options
