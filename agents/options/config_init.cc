#include "agents/options/config_init.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "agents/common/reporting/path_part.h"
#include "agents/options/derive.h"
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

// A derived value, or the fatal line of its error (status 1).
template <class T>
T OrFatal(absl::StatusOr<T> got) {
  if (!got.ok()) log::Fatalln(std::string(got.status().message()));
  return *std::move(got);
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

// The API token (status 3), the web API client, the network set-up
// (status 4) and, when fetch-config is on, the options fetched from the
// API at the lowest precedence (status 7).
void ConnectApi(AgentConfig& a) {
  const auto& o = a.agent;
  if (o.apiToken.empty()) sys::FatalExit(3, "api-token flag required.\n");
  api_client::SetBaseURL(o.apiURI);
  a.derived.api = api_client::NewClient(o.apiToken);
  if (auto err = xnet::NetSetup(o.proxyURI, o.overrideOSCerts, o.skipCerts); !err.ok()) {
    sys::Fatalln(4, "bad proxy:", std::string(err.message()));
  }
  if (!o.fetchConfig) return;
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

// The log file, syslog or standard error, then the level again; the API
// client logs through the process logger from here on.
void SetLogTarget(AgentConfig& a) {
  const auto& o = a.agent;
  const std::string tag = fmt::format("{}_{}", a.cfg.Name, a.stats.hostId);
  absl::Status err;
  if (o.logType == "file") {
    std::string path = o.logDir;
    if (!path.empty() && path.back() != '/') path += "/";
    log::logfile::Options lo;
    lo.MaxSize = o.logMaxSize > INT64_MAX / 1000000 ? INT64_MAX : o.logMaxSize * 1000000;
    lo.MaxBackups = static_cast<int>(o.logMaxBackups);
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
  log::SetLevel(static_cast<int>(a.stats.logLevel));
  a.derived.api->Log = std::make_shared<ProcessApiLogger>();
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

// The settings each option section derives, each from its own pure
// function; adjusted option values are stored back, so the configuration
// report shows what the agent runs with.
void DeriveSettings(AgentConfig& a) {
  auto& o = a.agent;
  auto& d = a.derived;
  auto mode = CaptureModeOf(o.captureMode);
  if (!mode) log::Fatalln("Unknown capture mode");
  d.captureMode = *mode;
  d.capture = CaptureSettingsOf(o, d.ipv6);

  const SettledStats stats = SettleStats(a.stats, SubsamplingMultiplier(o.captureSubsampling, o.subsampleScaling));
  a.stats = stats.options;
  d.tagDenylistSet = stats.tagDenylistSet;
  d.tagAllowlistSet = stats.tagAllowlistSet;
  d.sampleInterval = stats.sampleInterval;
  d.sampleMinFamilyTime = stats.sampleMinFamilyTime;
  o.maxDigestLength = EffectiveMaxDigestLength(o.maxDigestLength);
  for (const auto& note : stats.notes) log::Println(note);

  d.filters = OrFatal(SampleFiltersOf(o, a.stats.maxSampleSlots, ParseDebugQueries(o.debugQueries)));
  // num-procs is read by the agent itself: it sizes the pool of threads that
  // runs the connection workers of the async and auto capture modes.
}

}  // namespace

std::string BuildVersionText() {
  return fmt::format("# Built {} {} g++ {} x86_64-linux-gnu at {}", __DATE__, __TIME__, __VERSION__,
                     ZQ_SOURCE_REVISION);
}

void ConfigInit(AgentConfig& a) {
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  a.cfg.Init();
  RegisterAgentOptions(a.cfg, a.agent);
  StatsConfigInit(a.cfg, a.stats);

  CheckCapturePrivilege(a.agent);
  ConnectApi(a);
  auto& o = a.agent;
  a.derived.aggregatorURIs =
      reporting::ReplacePathPartSlice(o.aggrURI.Items(), reporting::kRunDirMarker, o.runDir);
  o.aggrURI = config::StringSlice(a.derived.aggregatorURIs);
  if (o.dynSampleText) o.disableSampling = false;
  a.derived.api->SetReadOnly(a.stats.dryRun);
  a.derived.runner = RunnerOptionsOf(o);

  SetLogTarget(a);
  ResolveBindings(a);
  DeriveSettings(a);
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
  a.derived.decoder = OrFatal(DecoderSettingsOf(a.mysql, a.agent, a.stats, a.derived.filters.debugIds));
}

}  // namespace zq::agents::options
