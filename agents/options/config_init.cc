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

// A start-up step that failed: the exit status and the fatal line's text.
struct Refusal {
  int status = 1;
  std::string text;
};
using Refused = std::optional<Refusal>;

Refused Refuse(const absl::Status& st) {
  if (st.ok()) return std::nullopt;
  return Refusal{1, std::string(st.message())};
}

// Status 1 is the logger's fatal line; the other statuses are fatal exits
// with their own status.
[[noreturn]] void EndStartup(const Refusal& r) {
  if (r.status == 1) log::Fatalln(r.text);
  sys::FatalExit(r.status, r.text + "\n");
}

// Capture privilege: the helper is only wanted when the process cannot
// capture itself and reads no capture file.
Refused CheckCapturePrivilege(AgentConfig& a) {
  auto& o = a.agent;
  if (!o.dumpFile.empty() || sys::CurrentProcessHasPrivileges(2)) {
    o.pcapHelper.clear();
    return std::nullopt;
  }
  if (o.pcapHelper.empty()) return Refusal{9, "need to run as root / elevated admin"};
  if (auto err = zq_dump::client::CheckExePermissions(o.pcapHelper, false); !err.ok()) {
    return Refusal{9, fmt::format("pcap-helper {} invalid: {}", xnet::Quote(o.pcapHelper), std::string(err.message()))};
  }
  return std::nullopt;
}

// The API token (status 3), the web API client, the network set-up
// (status 4) and, when fetch-config is on, the options fetched from the
// API at the lowest precedence (status 7).
Refused ConnectApi(AgentConfig& a) {
  const auto& o = a.agent;
  if (o.apiToken.empty()) return Refusal{3, "api-token flag required."};
  api_client::SetBaseURL(o.apiURI);
  a.derived.api = api_client::NewClient(o.apiToken);
  if (auto err = xnet::NetSetup(o.proxyURI, o.overrideOSCerts, o.skipCerts); !err.ok()) {
    return Refusal{4, "bad proxy: " + std::string(err.message())};
  }
  if (!o.fetchConfig) return std::nullopt;
  auto got = a.derived.api->Agents.GetConfig(a.stats.hostId, a.cfg.Name);
  if (!got.error.ok()) return Refusal{7, "failed to get config from the API: " + std::string(got.error.message())};
  DropRemoteOnlyForbidden(got.config);
  // The API never changes dyn-sample-text: left out, it keeps both its
  // value and its source.
  got.config.erase("dyn-sample-text");
  a.cfg.SetMultipleWithSource(config::kSourceAPI, got.config);
  return std::nullopt;
}

// The aggregator addresses with {RUNDIR} replaced, dyn-sample-text's
// sampling, the API's read-only switch and the runner options.
Refused SettleAgentOptions(AgentConfig& a) {
  auto& o = a.agent;
  a.derived.aggregatorURIs = reporting::ReplacePathPartSlice(o.aggrURI.Items(), reporting::kRunDirMarker, o.runDir);
  o.aggrURI = config::StringSlice(a.derived.aggregatorURIs);
  if (o.dynSampleText) o.disableSampling = false;
  a.derived.api->SetReadOnly(a.stats.dryRun);
  a.derived.runner = RunnerOptionsOf(o);
  return std::nullopt;
}

// The log file, syslog or standard error, then the level again; the API
// client logs through the process logger from here on.
Refused SetLogTarget(AgentConfig& a) {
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
    return Refusal{1, "illegal value for --log-type: " + o.logType};
  }
  if (!err.ok()) return Refuse(err);
  log::SetLevel(static_cast<int>(a.stats.logLevel));
  a.derived.api->Log = std::make_shared<ProcessApiLogger>();
  return std::nullopt;
}

Refused ResolveBindings(AgentConfig& a) {
  auto& o = a.agent;
  auto& d = a.derived;
  if (o.binding.empty()) return Refusal{1, "binding flag required."};
  if (!o.bindingAddInterfaces.empty()) {
    auto extra = ParseIfaceBinding(o.bindingAddInterfaces, !o.supportIPv6.Is("false"));
    if (!extra.empty()) {
      std::string joined;
      for (const auto& b : extra) joined += (joined.empty() ? "" : ",") + b;
      o.binding += "," + joined;
    }
  }
  auto parsed = sys::ps::ParseBindings(o.binding, true);
  if (!parsed) return Refusal{1, "invalid binding " + o.binding};
  // No server listens on port 0: capturing it would see nothing.
  for (const auto& bind : parsed->Binds()) {
    if (auto ipPort = xnet::getIPandPort(bind, false); ipPort && ipPort->port == 0) {
      return Refusal{1, "invalid binding " + o.binding + ": port 0"};
    }
  }
  if (!sys::ps::NetNamespaces::Global().SetupNetNamespace(parsed)) {
    return Refusal{1, "invalid binding namespace " + o.binding};
  }
  d.configuredBinding = o.binding;
  d.bindings = parsed;
  o.binding = parsed->GetBinds();
  const bool needsIPv6 = parsed->RequiresIPv6();
  d.ipv6 = o.supportIPv6.Is("true") || (o.supportIPv6.Is("auto") && needsIPv6);
  return std::nullopt;
}

// The settings each option section derives, each from its own pure
// function; adjusted option values are stored back, so the configuration
// report shows what the agent runs with.
Refused DeriveSettings(AgentConfig& a) {
  auto& o = a.agent;
  auto& d = a.derived;
  auto mode = CaptureModeOf(o.captureMode);
  if (!mode) return Refusal{1, "Unknown capture mode"};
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

  auto filters = SampleFiltersOf(o, a.stats.maxSampleSlots, ParseDebugQueries(o.debugQueries));
  if (!filters.ok()) return Refuse(filters.status());
  d.filters = *std::move(filters);
  // num-procs is read by the agent itself: it sizes the pool of threads that
  // runs the connection workers of the async and auto capture modes.
  return std::nullopt;
}

// The MySQL and digest values, copied into the decoder's settings last.
Refused DeriveDecoderSettings(AgentConfig& a) {
  auto decoder = DecoderSettingsOf(a.mysql, a.agent, a.stats, a.derived.filters.debugIds);
  if (!decoder.ok()) return Refuse(decoder.status());
  a.derived.decoder = *std::move(decoder);
  return std::nullopt;
}

}  // namespace

std::string BuildVersionText() {
  return fmt::format("# Built {} g++ {} x86_64-linux-gnu at {}", ZQ_BUILD_TIME, __VERSION__, ZQ_SOURCE_REVISION);
}

void ConfigInit(AgentConfig& a) {
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  a.cfg.Init();
  RegisterAgentOptions(a.cfg, a.agent);
  StatsConfigInit(a.cfg, a.stats);

  // In this order; the first refusal ends start-up with its status (9
  // capture privilege, 3 API token, 4 network set-up, 7 fetched
  // configuration, 1 the others). The last step copies the MySQL and
  // digest values into the decoder's settings.
  Refused refused = CheckCapturePrivilege(a);
  if (!refused) refused = ConnectApi(a);
  if (!refused) refused = SettleAgentOptions(a);
  if (!refused) refused = SetLogTarget(a);
  if (!refused) refused = ResolveBindings(a);
  if (!refused) refused = DeriveSettings(a);
  if (!refused) refused = DeriveDecoderSettings(a);
  if (refused) EndStartup(*refused);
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
}

}  // namespace zq::agents::options
