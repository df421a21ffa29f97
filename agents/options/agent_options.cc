/*
 * Binds the agent's options to AgentOptions fields through config::Config, with range and choice
 * rules on the numeric ones and some names hidden. A filled AgentOptions is then turned into the
 * settings other parts use: capture settings for the sniffer, run options for keelhold, and
 * compiled sample filters. RegisterAgentOptions must run and the config must be parsed before the
 * converters read the fields, because they only copy, narrow or compile what is stored.
 */
#include "agents/options/agent_options.h"

#include <fmt/format.h>

#include <chrono>

#include "agents/options/ranges.h"
#include "agents/proto/tcp/stream/reassembly.h"
#include "config/rules.h"

namespace zq::agents::options {

void RegisterAgentOptions(config::Config& cfg, AgentOptions& o) {
  using config::AtLeast;
  using config::InRange;
  using I = int64_t;
  // Hide takes option names as strings, so each name here must match the spelling passed to Add
  // for that option.
  cfg.Hide({"robust-rate", "robust-timeout", "dump-file", "fetch-config", "profiling", "query-log",
            "query-log-buffer-size", "pid-dir", "mysql-metrics-uri", "sample-batch-size", "max-sample-length",
            "query-comment-pattern", "samples-per-interval", "sample-distribution-factor", "capture-mode",
            "capture-subsampling", "subsample-scaling", "tag-with-conn-id-level", "block-fanout",
            "override-os-certs", "skip-certs", "query-audit-pattern", "enable-audit-first-filter",
            "autolimit-digest-rate", "binding-add-interfaces", "metrics-agent-name"});
  cfg.Add(&o.metricsAgentName, "metrics-agent-name", "Metrics agent name, used for IPC (->querysamples, <-conndata)");
  cfg.Add(&o.tagWithConnIdLevel, "tag-with-conn-id-level", "Tag each query with its connection id");
  // NotNaN rejects a NaN rate; no other bound is placed on it.
  cfg.Add(&o.robustRate, "robust-rate", "Maximum permitted panics per second", config::NotNaN());
  // Zero is allowed, negative durations are not.
  cfg.Add(&o.robustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate",
          AtLeast(std::chrono::nanoseconds(0)));
  cfg.Add(&o.aggrURI, "aggr-uri", "The URI of the Orvelle zq-aggregator agent");
  cfg.Add(&o.proxyURI, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.apiURI, "api-uri", "The URI of the Orvelle API");
  cfg.Add(&o.overrideOSCerts, "override-os-certs", "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skipCerts, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(&o.aggrBinProto, "aggr-bin-proto", "Use the binary protocol when sending to zq-aggregator");
  cfg.Add(&o.sampleBatchSize, "sample-batch-size", "DEPRECATED");
  cfg.Add(&o.apiToken, "api-token", "The token to use for API communications");
  // Marked by the same name string used in the Add just above.
  cfg.MarkSensitive({"api-token"});
  // The help text is built from the same three constants that OneOf accepts, so it cannot list a
  // value the rule would reject.
  cfg.Add(&o.queryObfuscation, "query-obfuscation", fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", kObfuscationRaw, kObfuscationDigest, kObfuscationChecksum),
          config::OneOf<I>({kObfuscationRaw, kObfuscationDigest, kObfuscationChecksum}));
  cfg.Add(&o.dumpFile, "dump-file", "Read from this tcpdump file");
  cfg.Add(&o.pcapHelper, "pcap-helper", "Fully qualified filename of the pcap helper binary for unprivileged operation");
  cfg.Add(&o.captureDevice, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&o.captureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  // CaptureSettingsOf narrows buflen, snaplen and timeout to int; these range rules are the only
  // bound checked before that cast.
  cfg.Add(&o.captureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer", InRange<I>(0, kMaxIntOption));
  // The lower bound is kMinCaptureSnaplen rather than 0.
  cfg.Add(&o.captureSnaplen, "capture-snaplen", "Maximum snapshot length to capture",
          InRange<I>(kMinCaptureSnaplen, kMaxIntOption));
  cfg.Add(&o.captureTimeout, "capture-timeout", "Maximum time to wait before emptying capture buffer",
          InRange<I>(0, kMaxIntOption));
  cfg.Add(&o.supportIPv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  // vlanLevel and vlanId are both narrowed to int in CaptureSettingsOf, bounded here by
  // kMaxVlanLevel and kMaxVlanId.
  cfg.Add(&o.vlanLevel, "vlan-level", "Support this many VLAN tags in a packet", InRange<I>(0, kMaxVlanLevel));
  cfg.Add(&o.vlanId, "vlan-id", "The first VLAN header should match this id", InRange<I>(0, kMaxVlanId));
  cfg.Add(&o.bindingAddInterfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  // At least one connection must be tracked.
  cfg.Add(&o.maxConn, "max-conn", "Track at most this many connections", InRange<I>(1, kMaxConn));
  cfg.Add(&o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  // The value is an exponent n, so 3 means one connection in 8; it is narrowed to uint8_t as
  // subsamplingBits.
  cfg.Add(&o.captureSubsampling, "capture-subsampling",
          "Capture one connection in 2**n. Default 2**0 = 1, so all connections",
          InRange<uint64_t>(0, kMaxCaptureSubsampling));
  cfg.Add(&o.subsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&o.logDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.logType, "log-type", "Output type for logging (file|syslog|stderr)");
  // Only a lower bound: zero passes and, by the help text, turns rotation off.
  cfg.Add(&o.logMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation", AtLeast<I>(0));
  cfg.Add(&o.logMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)", InRange<I>(0, kMaxIntOption));
  cfg.Add(&o.profiling, "profiling",
          "Upload a run-time profile of this process: <type>/<interval>, for example cpu/30s");
  cfg.Add(&o.fetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.queryLogBufferSize, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  cfg.Add(&o.lockDir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pidDir, "pid-dir", "Directory where this program will write its PID file");
  // The upper bound comes from the TCP stream reassembly code, which owns that limit.
  cfg.Add(&o.streamLengthLimit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)",
          InRange<I>(0, proto::tcp::stream::kMaxStreamLengthLimit));
  // Sampling, digests and filters.
  cfg.Add(&o.disableSampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&o.dynSampleText, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.queryCommentPattern, "query-comment-pattern", "DEPRECATED");
  // The floor is kMinMaxDigestLength rather than 0 or 1; the help text gives -1 as the no-limit
  // value.
  cfg.Add(&o.maxDigestLength, "max-digest-length", "Max length of query text to be digested (-1=infinite)",
          AtLeast<I>(kMinMaxDigestLength));
  cfg.Add(&o.mysqlMetricsURI, "mysql-metrics-uri", "The URI of the Orvelle zq-mysql-metrics agent (DEPRECATED)");
  cfg.Add(&o.runDir, "run-dir", "Base run directory for Orvelle's agents");
  // Between 1 and kMaxQuerySlots, so at least one digest slot exists.
  cfg.Add(&o.maxQuerySlots, "max-query-slots", "Max number of query digests to remember", InRange<I>(1, kMaxQuerySlots));
  cfg.Add(&o.digestPfxCollapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  cfg.Add(&o.queryWhitelistPattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.queryBlacklistPattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.queryAuditPattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match this pattern will "
          "be sampled at the first occurrence.");
  cfg.Add(&o.enableAuditFirstFilter, "enable-audit-first-filter", "Enable the audit-first query sample filter");
  cfg.Add(&o.numProcs, "num-procs", "Maximum number of operating-system threads running the agent's tasks at once",
          InRange<I>(0, kMaxNumProcs));
  // At least 1, so the queue always has room for one digest.
  cfg.Add(&o.digestQueueSize, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries than this are "
          "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
          "query.",
          AtLeast<I>(1));
  cfg.Add(&o.blockFanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is full.");
  cfg.Add(&o.debugQueries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&o.autolimitDigestRate, "autolimit-digest-rate", "Automatically set digest levels to limit digest rate");
}

// Copies the capture fields, narrowing them with static_cast. ipv6 comes from the caller, not from
// o.supportIPv6, and streamLengthLimit is copied unchanged.
proto::tcp::sniffer::CaptureSettings CaptureSettingsOf(const AgentOptions& o, bool ipv6) {
  proto::tcp::sniffer::CaptureSettings c;
  c.bufferSize = static_cast<int>(o.captureBuflen);
  c.snapLen = static_cast<int>(o.captureSnaplen);
  c.timeoutMs = static_cast<int>(o.captureTimeout);
  c.ipv6 = ipv6;
  c.vlanLevels = static_cast<int>(o.vlanLevel);
  c.vlanId = static_cast<int>(o.vlanId);
  c.subsamplingBits = static_cast<uint8_t>(o.captureSubsampling);
  c.streamLengthLimit = o.streamLengthLimit;
  return c;
}

// RetryDelay is always zero and PrintStack always true; only the rate limit and timeout come from
// the options, and warnings go through keelhold's WarnLogger.
keelhold::RunOptions RunnerOptionsOf(const AgentOptions& o) {
  keelhold::RunOptions r;
  r.RateLimit = o.robustRate;
  r.Timeout = o.robustTimeout;
  r.RetryDelay = std::chrono::nanoseconds(0);
  r.PrintStack = true;
  r.Logger = keelhold::WarnLogger();
  return r;
}

namespace {

// RE2::Quiet keeps RE2 from logging the compile error itself; the error is returned instead,
// prefixed by what, as InvalidArgument.
absl::StatusOr<std::shared_ptr<const RE2>> Compiled(const std::string& pattern, const char* what) {
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  if (!re->ok()) return absl::InvalidArgumentError(std::string(what) + re->error());
  return re;
}

}  // namespace

// Compiles the three query patterns, fills the audit-first settings and collects debug ids; the
// first invalid pattern ends the call with that pattern's error and no settings.
absl::StatusOr<SampleFilterSettings> SampleFiltersOf(const AgentOptions& o, int64_t maxSampleSlots,
                                                     const std::map<uint64_t, bool>& debugQueries) {
  SampleFilterSettings f;
  // Each pattern with its slot and the start of its error line.
  const struct {
    const std::string& pattern;
    std::shared_ptr<const RE2>& slot;
    const char* what;
  } patterns[] = {
      {o.queryAuditPattern, f.audit, "Invalid audit pattern: "},
      {o.queryWhitelistPattern, f.whitelist, "Invalid whitelist pattern: "},
      {o.queryBlacklistPattern, f.blacklist, "Invalid blacklist pattern: "},
  };
  for (const auto& p : patterns) {
    // An empty pattern is not compiled and leaves its slot untouched.
    if (p.pattern.empty()) continue;
    auto re = Compiled(p.pattern, p.what);
    if (!re.ok()) return re.status();
    p.slot = *std::move(re);
  }
  if (o.enableAuditFirstFilter) {
    f.auditFirst = true;
    // The slot count comes from the caller, not from the options.
    f.auditFirstSlots = maxSampleSlots;
  }
  for (const auto& [id, on] : debugQueries) {
    // Only ids mapped to true are kept, and id 0 is dropped even when true.
    if (on && id != 0) f.debugIds.insert(id);
  }
  return f;
}

}  // namespace zq::agents::options
