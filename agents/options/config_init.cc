#include "agents/options/config_init.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "agents/common/reporting/path_part.h"
#include "agents/options/derive.h"
#include "agents/proto/tcp/stream/reassembly.h"
#include "agents/sys/fatal.h"
#include "agents/sys/privileges.h"
#include "agents/sys/ps/netns.h"
#include "agents/zq-dump/client/exe_permissions.h"
#include "log/log.h"
#include "xnet/addr.h"
#include "xnet/netsetup.h"
#include "xnet/quote.h"

// ZQ_SOURCE_REVISION: the checkout's commit, or "unknown" padded to the
// same 40 characters, written by the build (cmake/source_revision.cmake).
#include "zq/source_revision.h"

namespace zq::agents::options {
namespace {

// The API's logger: the process logger's warning lines.
class ProcessApiLogger final : public api_client::Logger {
 public:
  void Warnf(fmt::string_view format, fmt::format_args args) override {
    log::Warnln(fmt::vformat(format, args));
  }
};

std::shared_ptr<const RE2> Compile(const std::string& pattern, const char* what) {
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  if (!re->ok()) log::Fatalln(std::string(what) + re->error());
  return re;
}

void RefuseSketchSize(const char* option, int64_t n) {
  if (n > kMaxSketchSize) {
    log::Fatalf("{} {} is too large: a sketch holds at most {} entries", option, n, kMaxSketchSize);
  }
}

// A value that would switch its feature off or wrap round when cast is
// refused rather than run with: max-conn 0 would capture nothing and exit
// 0, a negative buffer length becomes a huge one, and the query-id store
// reserves its index for every slot at start.
void RefuseOutside(const char* option, int64_t n, int64_t least, int64_t most = INT64_MAX) {
  if (n >= least && n <= most) return;
  if (most == INT64_MAX) log::Fatalf("{} {} is out of range: it must be at least {}", option, n, least);
  log::Fatalf("{} {} is out of range: it must be from {} to {}", option, n, least, most);
}

// A directory cannot take the query log; a path that does not exist yet
// is for the run to create (or to log that it could not).
void RefuseQueryLogDirectory(const std::string& path) {
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    log::Fatalf("query-log {} is a directory", xnet::Quote(path));
  }
}

std::chrono::nanoseconds Seconds(const char* option, double v) {
  auto d = SecondsToDuration(v);
  if (!d) log::Fatalf("{} {} is out of range", option, config::FormatFloat(v));
  return *d;
}

// Capture privilege: the helper is only wanted when the process cannot
// capture itself and reads no capture file.
void CheckCapturePrivilege(AgentOptions& o) {
  if (!o.dumpFile.empty() || sys::CurrentProcessHasPrivileges(2)) {
    o.pcapHelper.clear();
    return;
  }
  if (!o.pcapHelper.empty()) {
    if (auto err = zq_dump::client::CheckExePermissions(o.pcapHelper, false); !err.ok()) {
      sys::FatalExit(9, fmt::format("pcap-helper {} invalid: {}\n", xnet::Quote(o.pcapHelper), std::string(err.message())));
    }
    return;
  }
  sys::FatalExit(9, "need to run as root / elevated admin\n");
}

void FetchConfig(AgentConfig& a) {
  auto got = a.derived.api->Agents.GetConfig(a.stats.hostId, a.cfg.Name);
  if (!got.error.ok()) {
    sys::Fatalln(7, "failed to get config from the API:", std::string(got.error.message()));
  }
  DropRemoteOnlyForbidden(got.config);
  // The API never changes dyn-sample-text: left out, it keeps both its
  // value and its source.
  got.config.erase("dyn-sample-text");
  a.cfg.SetMultipleWithSource(config::kSourceAPI, got.config);
}

void SetLogTarget(AgentConfig& a) {
  const auto& o = a.agent;
  const std::string tag = fmt::format("{}_{}", a.cfg.Name, a.stats.hostId);
  absl::Status err;
  if (o.logType == "file") {
    std::string path = o.logDir;
    if (!path.empty() && path.back() != '/') path += "/";
    log::logfile::Options lo;
    lo.MaxSize = o.logMaxSize > INT64_MAX / 1000000 ? INT64_MAX : o.logMaxSize * 1000000;
    lo.MaxBackups = static_cast<int>(std::clamp<int64_t>(o.logMaxBackups, INT32_MIN, INT32_MAX));
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    err = log::UseLogfile(reporting::CleanPath(path + tag + ".log"), lo);
  } else if (o.logType == "stderr") {
  } else if (o.logType == "syslog") {
    err = log::UseSyslog(tag);
  } else {
    log::Fatalln("illegal value for --log-type: " + o.logType);
  }
  if (!err.ok()) log::Fatalln(std::string(err.message()));
}

void ResolveBindings(AgentConfig& a) {
  auto& o = a.agent;
  auto& d = a.derived;
  if (o.binding.empty()) log::Fatalln("binding flag required.");
  if (!o.bindingAddInterfaces.empty()) {
    auto extra = ParseIfaceBinding(o.bindingAddInterfaces, !o.supportIPv6.Is("false"));
    if (!extra.empty()) {
      std::string joined;
      for (const auto& b : extra) joined += (joined.empty() ? "" : ",") + b;
      o.binding += "," + joined;
    }
  }
  auto parsed = sys::ps::ParseBindings(o.binding, true);
  if (!parsed) log::Fatalln("invalid binding " + o.binding);
  // No server listens on port 0: capturing it would see nothing.
  for (const auto& bind : parsed->Binds()) {
    if (auto ipPort = xnet::getIPandPort(bind, false); ipPort && ipPort->port == 0) {
      log::Fatalln("invalid binding " + o.binding + ": port 0");
    }
  }
  if (!sys::ps::NetNamespaces::Global().SetupNetNamespace(parsed)) {
    log::Fatalln("invalid binding namespace " + o.binding);
  }
  d.configuredBinding = o.binding;
  d.bindings = parsed;
  o.binding = parsed->GetBinds();
  const bool needsIPv6 = parsed->RequiresIPv6();
  d.ipv6 = o.supportIPv6.Is("true") || (o.supportIPv6.Is("auto") && needsIPv6);
}

// The digest options, the tag allow and deny lists (and the per-db, user
// and origin metrics they turn off), the query filters and the debugged
// query ids.
void DigestAndFilters(AgentConfig& a) {
  auto& o = a.agent;
  auto& s = a.stats;
  auto& d = a.derived;
  auto& dg = d.decoder.digest;
  o.maxDigestLength = ClampMaxDigestLength(o.maxDigestLength);
  ApplyDigestOptions(o, s, dg);

  d.decoder.tagDenylist = s.tagDenylist.Items();
  d.decoder.tagAllowlist = s.tagAllowlist.Items();
  d.tagDenylistSet.insert(s.tagDenylist.Items().begin(), s.tagDenylist.Items().end());
  d.tagAllowlistSet.insert(s.tagAllowlist.Items().begin(), s.tagAllowlist.Items().end());
  if (d.tagDenylistSet.count("db")) {
    log::Println("Disabling 'db' query tag metrics");
    s.disableDbMetrics = true;
  }
  if (d.tagDenylistSet.count("user")) {
    log::Println("Disabling 'user' query tag metrics");
    s.disableUserMetrics = true;
  }
  if (d.tagDenylistSet.count("origin")) {
    log::Println("Disabling 'origin' query tag metrics");
    s.disableCallerMetrics = true;
  }

  auto& f = d.filters;
  if (!o.queryAuditPattern.empty()) f.audit = Compile(o.queryAuditPattern, "Invalid audit pattern: ");
  if (o.enableAuditFirstFilter) {
    f.auditFirst = true;
    f.auditFirstSlots = s.maxSampleSlots;
  }
  if (!o.queryWhitelistPattern.empty()) f.whitelist = Compile(o.queryWhitelistPattern, "Invalid whitelist pattern: ");
  if (!o.queryBlacklistPattern.empty()) f.blacklist = Compile(o.queryBlacklistPattern, "Invalid blacklist pattern: ");

  d.debugQueries = ParseDebugQueries(o.debugQueries);
  for (const auto& [id, on] : d.debugQueries) {
    if (on && id != 0) f.debugIds.insert(id);
  }
  // num-procs is read by the agent itself: it sizes the pool of threads that
  // runs the connection workers of the async and auto capture modes.
}

}  // namespace

AgentConfig& Agent() {
  static AgentConfig* a = new AgentConfig();  // lives as long as the process
  return *a;
}

std::string BuildVersionText() {
  return fmt::format("# Built {} {} g++ {} x86_64-linux-gnu at {}", __DATE__, __TIME__, __VERSION__,
                     ZQ_SOURCE_REVISION);
}

void ConfigInit(AgentConfig& a) {
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  auto& cfg = a.cfg;
  auto& o = a.agent;
  auto& s = a.stats;
  auto& d = a.derived;
  cfg.Init();
  RegisterAgentOptions(cfg, o);
  StatsConfigInit(cfg, s);

  CheckCapturePrivilege(o);
  if (o.apiToken.empty()) sys::FatalExit(3, "api-token flag required.\n");
  api_client::SetBaseURL(o.apiURI);
  d.api = api_client::NewClient(o.apiToken);
  if (auto err = xnet::NetSetup(o.proxyURI, o.overrideOSCerts, o.skipCerts); !err.ok()) {
    sys::Fatalln(4, "bad proxy:", std::string(err.message()));
  }
  if (o.fetchConfig) FetchConfig(a);

  d.aggregatorURIs = reporting::ReplacePathPartSlice(o.aggrURI.Items(), reporting::kRunDirMarker, o.runDir);
  o.aggrURI = config::StringSlice(d.aggregatorURIs);

  s.maxSampleLength = ClampSampleLength(s.maxSampleLength);
  s.maxImportantSampleLength = ClampSampleLength(s.maxImportantSampleLength);
  if (s.maxImportantSampleLength < s.maxSampleLength) s.maxImportantSampleLength = s.maxSampleLength;
  if (o.dynSampleText) o.disableSampling = false;

  d.api->SetReadOnly(s.dryRun);
  d.runner.RateLimit = o.robustRate;
  d.runner.Timeout = o.robustTimeout;
  d.runner.RetryDelay = std::chrono::nanoseconds(0);
  d.runner.PrintStack = true;
  d.runner.Logger = keelhold::WarnLogger();

  SetLogTarget(a);
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(s.logLevel, -1, 8)));
  d.api->Log = std::make_shared<ProcessApiLogger>();

  ResolveBindings(a);
  auto mode = CaptureModeOf(o.captureMode);
  if (!mode) log::Fatalln("Unknown capture mode");
  d.captureMode = *mode;
  s.subsamplingMultiplier = SubsamplingMultiplier(o.captureSubsampling, o.subsampleScaling);

  // Sizes the statistics and the capture cannot honour, refused before any
  // task starts.
  RefuseSketchSize("max-sample-slots", s.maxSampleSlots);
  RefuseSketchSize("max-tag-slots", s.maxTagSlots);
  RefuseOutside("max-query-slots", o.maxQuerySlots, 1, kMaxQuerySlots);
  RefuseOutside("max-conn", o.maxConn, 1, UINT32_MAX);  // the connection table's limit
  RefuseOutside("capture-buflen", o.captureBuflen, 0);
  RefuseOutside("capture-snaplen", o.captureSnaplen, 0);
  // Beyond the cap one connection could buffer gigabytes.
  RefuseOutside("stream-length-limit", o.streamLengthLimit, 0, proto::tcp::stream::kMaxStreamLengthLimit);
  RefuseQueryLogDirectory(s.queryLog);
  d.sampleInterval = Seconds("sample-interval", s.sampleInterval);
  d.sampleMinFamilyTime = Seconds("sample-min-family-time", s.sampleMinFamilyTime);
  if (!std::isfinite(s.maxAvgDigestRate) || s.maxAvgDigestRate < 0) {
    log::Fatalf("max-avg-digest-rate {} is out of range", config::FormatFloat(s.maxAvgDigestRate));
  }

  auto& c = d.capture;
  auto toInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  c.bufferSize = toInt(o.captureBuflen);
  c.snapLen = toInt(o.captureSnaplen);
  c.timeoutMs = toInt(o.captureTimeout);
  c.ipv6 = d.ipv6;
  c.vlanLevels = toInt(o.vlanLevel);
  c.vlanId = toInt(o.vlanId);
  c.subsamplingBits = static_cast<uint8_t>(std::min<uint64_t>(o.captureSubsampling, 255));
  c.streamLengthLimit = o.streamLengthLimit;

  DigestAndFilters(a);
}

void configInit(AgentConfig& a) {
  auto& cfg = a.cfg;
  cfg.Name = kProgramName;
  cfg.Version = kProgramVersion;
  cfg.ConfigFile = kDefaultConfigFiles;
  cfg.EnvPrefix = "ZQ";
  cfg.BuildVersion = BuildVersionText();
  a.agent.metricsAgentName = "zq-mysql-metrics";
  a.agent.digestPfxCollapse = config::StringSlice{"temp_", "tmp_", "i_tmp_"};
  cfg.Init();
  RegisterMySQLOptions(cfg, a.mysql);
  ConfigInit(a);
  ApplyMySQLOptions(a.mysql, a.agent, a.stats, a.derived.decoder);
  std::map<uint64_t, bool> debug;
  for (uint64_t id : a.derived.filters.debugIds) debug[id] = true;
  a.derived.decoder.SetDebugQueries(debug);
}

}  // namespace zq::agents::options
