#include "agents/options/config_init.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "agents/options/derive.h"
#include "agents/sys/fatal.h"
#include "agents/sys/privileges.h"
#include "agents/sys/ps/netns.h"
#include "agents/zq-dump/client/exe_permissions.h"
#include "log/log.h"
#include "xnet/netsetup.h"
#include "xnet/quote.h"

#ifndef ZQ_SOURCE_REVISION
#define ZQ_SOURCE_REVISION "0000000000000000000000000000000000000000"
#endif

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
  const bool dynSampleText = a.agent.dynSampleText;
  a.cfg.SetMultipleWithSource(config::kSourceAPI, got.config);
  a.agent.dynSampleText = dynSampleText;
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
    err = log::UseLogfile(CleanPath(path + tag + ".log"), lo);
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
  if (!sys::ps::NetNamespaces::Global().SetupNetNamespace(parsed)) {
    log::Fatalln("invalid binding namespace " + o.binding);
  }
  d.configuredBinding = o.binding;
  d.bindings = parsed;
  o.binding = parsed->GetBinds();
  const bool needsIPv6 = parsed->RequiresIPv6();
  d.ipv6 = o.supportIPv6.Is("true") || (o.supportIPv6.Is("auto") && needsIPv6);
}

// The sampling, digest and filter steps, 3 to 10.
void DigestAndFilters(AgentConfig& a) {
  auto& o = a.agent;
  auto& s = a.stats;
  auto& d = a.derived;
  auto& dg = d.decoder.digest;
  o.maxDigestLength = ClampMaxDigestLength(o.maxDigestLength);
  ApplyDigestOptions(o, s, dg);

  core::digest::SetDenylistedTags(s.tagDenylist.Items());
  core::digest::SetAllowlistedTags(s.tagAllowlist.Items());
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

  d.aggregatorURIs.clear();
  for (const auto& e : o.aggrURI.Items()) d.aggregatorURIs.push_back(ExpandRunDir(e, o.runDir));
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

  // Sizes the statistics cannot honour, refused before any task starts.
  RefuseSketchSize("max-sample-slots", s.maxSampleSlots);
  RefuseSketchSize("max-tag-slots", s.maxTagSlots);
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
