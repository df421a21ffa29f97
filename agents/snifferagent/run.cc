#include "agents/snifferagent/run.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "agents/checkin/checkin.h"
#include "agents/dbagent/query_log.h"
#include "agents/prof/prof.h"
#include "agents/proto/tcp/watchdog/watchdog.h"
#include "agents/queryagent/packet_stats.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/signals/signals.h"
#include "agents/snifferagent/capture_events.h"
#include "agents/snifferagent/wiring.h"
#include "agents/sys/fatal.h"
#include "agents/sys/locking/lock_file.h"
#include "agents/sys/supervisor.h"
#include "core/signals/signals.h"
#include "core/sync/event.h"
#include "core/sync/task.h"
#include "core/telemetry/scrub.h"
#include "log/log.h"
#include "process/exit.h"
#include "xnet/quote.h"

namespace zq::agents::snifferagent {

namespace {

namespace sn = proto::tcp::sniffer;
namespace watchdog = proto::tcp::watchdog;
using core::sync::StartTask;

inline constexpr int kLockHeldStatus = 5;
// How long a signal's orderly stop may take before the process ends anyway.
inline constexpr std::chrono::seconds kSignalStopBudget{10};
// How often the signal task breaks the capture loops until the main task
// has begun the stop (a loop may start just after one break).
inline constexpr std::chrono::milliseconds kBreakEvery{100};
// How long the stop's bound waits for its line before it ends the process.
inline constexpr std::chrono::seconds kStopBoundLineWait{1};

// A stop asked for by SIGINT or SIGTERM, and the main task's answer.
struct StopRequest {
  core::sync::Event requested;
  core::sync::Event stopping;
};

StopRequest& Stop() {
  static StopRequest* s = new StopRequest();  // used by tasks until the process ends
  return *s;
}

// SIGINT and SIGTERM end the run through the orderly stop, so the metrics
// of the last second still reach the aggregator; SIGHUP ends the process at
// once. Every signal first posts the shutdown event and writes its line.
void HandleSignals(std::shared_ptr<api_client::Client> api, uint64_t host, std::string program,
                   std::string version, std::shared_ptr<sn::CaptureGroup> capture) {
  signals::ShutdownSender send = [api, host](const std::string& message) {
    if (api) checkin::SendShutdownEvent(*api, host, message);
  };
  core::signals::HandleStandardSignals([=](int sig) {
    signals::Options opts;
    if (sig != SIGHUP) {
      opts.exit = [capture](int status) {
        auto& stop = Stop();
        stop.requested.Fire();
        StartTask("SignalStopBudget", [status] {
          std::this_thread::sleep_for(kSignalStopBudget);
          process::ExitProcess(status);
        });
        while (!stop.stopping.WaitFor(kBreakEvery)) capture->BreakLoops();
        // The main task ends the process once the stop is done.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      };
    }
    signals::OnStopSignal(sig, send, program, version, opts);
  });
}

std::string Msg(const absl::Status& st) { return std::string(st.message()); }

sn::CapSyncMode SyncMode(int captureMode) {
  return captureMode == 1 ? sn::CapSyncMode::kAsync
                          : captureMode == 2 ? sn::CapSyncMode::kAuto : sn::CapSyncMode::kSync;
}

using ConfigReport = std::map<std::string, api_client::ConfigElem>;

// The options as they stand at start, for the configuration report.
ConfigReport CurrentConfigReport(const options::AgentConfig& a) {
  ConfigReport report;
  for (const auto& [name, cur] : a.cfg.CurrentConfig()) {
    report[name] = api_client::ConfigElem{cur.Value, cur.Source, cur.Sensitive};
  }
  return report;
}

// What start-up tells the web API: the configuration report (when there is
// one), then the first check-in and the "Agent Startup" event (unless
// dry-run). They run on a task of their own so that an API that is slow or
// never answers does not hold the start of the capture, whose traffic would
// be lost meanwhile; their failures log as they always do.
void StartStartupReports(const options::AgentConfig& a, std::optional<ConfigReport> report) {
  auto api = a.derived.api;
  const bool checkIn = !a.stats.dryRun;
  if (!api || (!report && !checkIn)) return;
  StartTask("StartupReports", [api, report = std::move(report), checkIn, host = a.stats.hostId,
                               program = a.cfg.Name, version = a.cfg.Version] {
    if (report) {
      auto res = api->Agents.ReportConfig(host, program, *report);
      if (!res.error.ok()) log::Warnf("can't report config to API: {}", Msg(res.error));
    }
    if (checkIn) {
      checkin::Send(host);
      checkin::SendStartupEvent(*api, host, program, version);
    }
  });
}

// Live capture's network watchdog ends the process 10 s after the orderly
// stop began, should the stop hang; a capture file and the helper's stream
// have no watchdog, so this task stands in for its exit: a sampling, link
// or login task that never ends cannot keep the process alive.
void BoundTheStop(const options::AgentConfig& a, const Wiring& w) {
  StartTask("StopBound", [quit = w.watchdogQuit, program = a.cfg.Name, version = a.cfg.Version] {
    quit->Wait();
    std::this_thread::sleep_for(watchdog::kExitAfterQuit);
    // The line may not keep the process alive either: a hung task may hold
    // the log.
    auto written = std::make_shared<core::sync::Event>();
    StartTask("StopBoundLine", [program, version, written] {
      log::Printf("{} version {} exiting main. The orderly stop did not end within {}s.", program, version,
                  watchdog::kExitAfterQuit.count());
      written->Fire();
    });
    (void)written->WaitFor(kStopBoundLineWait);
    process::ExitProcess(0);
  });
}

// A capture file or the helper's stream: one sniffer on the calling task,
// then one second (cut short by a stop signal).
void RunOneSniffer(const options::AgentConfig& a, const Wiring& w, sn::SnifferOrError made, const char* errorText) {
  if (!made.ok()) sys::Fatalf(1, "{}{}", errorText, Msg(made.status()));
  BoundTheStop(a, w);
  auto& sniffer = **made;
  sniffer.group = w.capture;
  sniffer.syncMode = SyncMode(a.derived.captureMode);
  sniffer.ConnectionEvent = w.connectionEvents;
  checkin::Update("sniffer.Run", "Started", "");
  if (auto st = sniffer.Run(a.agent.maxConn); !st.ok()) log::Warnf("sniffer.Run: {}", Msg(st));
  checkin::Update("sniffer.Run", "Exited", "");
  // A file is read far faster than real time: one second more, then the
  // stop. What the per-second tasks have not told by then goes out in
  // their last samples as the stop closes their inputs.
  (void)Stop().requested.WaitFor(std::chrono::seconds(1));
}

// The query log, flushed on every tick by a task of its own (the sampling
// task writes it). One that cannot be opened (a missing directory, a fifo,
// a directory, no right to write) ends the start with status 1: running on
// would write nothing where the log was asked for, with no word of it.
std::shared_ptr<dbagent::QueryLog> OpenQueryLog(const options::AgentConfig& a, Wiring& w) {
  auto opened = dbagent::QueryLog::Open(a.stats.queryLog, a.agent.queryLogBufferSize);
  if (!opened.ok()) {
    sys::Fatalf(1, "query-log {}: couldn't open it to log queries: {}", xnet::Quote(a.stats.queryLog),
                Msg(opened.status()));
  }
  auto queryLog = *opened;
  dbagent::SetProcessQueryLog(queryLog);
  auto sub = w.oneSec->Subscribe("CsvWriter");
  StartTask("CsvWriter", [queryLog, sub] {
    dbagent::RunQueryLogFlush(*queryLog, *sub->C());
    sub->Unsubscribe();
  });
  return queryLog;
}

void StartPacketStats(const options::AgentConfig& a, Wiring& w, sn::TcpConnectionSniffer* sniffer,
                      const std::string& device, bool first) {
  queryagent::PacketStatsSources sources;
  sources.stats = [sniffer] { return sniffer->GetPacketStats(); };
  sources.globalBytes = [capture = w.capture] { return capture->GlobalStats(); };
  sources.dbAlive = [] { return dbstatus::IsAlive(); };
  queryagent::PacketStatsSettings settings;
  settings.task = {a.stats.hostId, a.stats.dryRun};
  settings.device = device;
  settings.sendGlobalStats = first;
  settings.multiplier = a.stats.subsamplingMultiplier;
  const std::string name = "SamplePacketStats-" + core::telemetry::ScrubMetricNameComponent(device);
  auto subs = std::make_shared<TaskSubscription>(w.oneSec, name);
  auto stats = w.stats;
  w.StartRobust(name, [subs, stats, sources, settings, name] {
    CheckedIn(*subs, name, [&](const auto&, const auto& sub) {
      queryagent::SamplePacketStats(sources, *sub->C(), *stats, settings);
    });
  });
}

// The first device's capture check-in, the feature mirroring it, the
// network watchdog and, after an IPv6 retry, the event telling of it.
void StartFirstDeviceTasks(const options::AgentConfig& a, const Wiring& w, const std::string& ipv6Error) {
  auto pcap = checkin::StartWithTimeout("Pcap", std::chrono::nanoseconds(0));
  if (w.queryMetrics) w.queryMetrics->MirrorCheckin(pcap);
  std::vector<std::string> devices;
  if (!a.agent.captureDevice.empty()) devices.push_back(a.agent.captureDevice);
  StartTask("Watchdog", [devices, binding = a.derived.configuredBinding, ipv6 = a.derived.ipv6,
                         quit = w.watchdogQuit, pcap, capture = w.capture,
                         notSniffed = NotSniffed(a.derived.api, a.stats.hostId, a.cfg.Name, a.stats.dryRun, pcap)] {
    watchdog::WatchdogEnv env;
    env.capture = capture;
    watchdog::Watchdog(devices, binding, ipv6, quit, pcap, notSniffed, std::move(env));
  });
  if (ipv6Error.empty() || !a.derived.api) return;
  StartTask("IPv6Event", [api = a.derived.api, host = a.stats.hostId, program = a.cfg.Name, ipv6Error] {
    PostIPv6CaptureFailed(*api, host, program, ipv6Error);
  });
}

void RunLive(options::AgentConfig& a, Wiring& w, const proto::tcp::stream::TcpConnectionHandlerFactory& factory) {
  const std::string program = a.cfg.Name;
  // The creation error that switched IPv6 off, when one did.
  std::string ipv6Error;
  // Sniffers live until the process ends: a statistics task may still ask
  // one of them after its loop returned.
  static std::vector<std::unique_ptr<sn::TcpConnectionSniffer>> sniffers;
  for (;;) {
    auto all = sn::GetCaptureDevices(a.agent.captureDevice, a.agent.binding, a.derived.capture.ipv6);
    std::vector<std::string> texts;
    std::vector<sn::Netdevice> kept;
    for (const auto& d : all) {
      texts.push_back(d.String());
      if (!d.Err && !d.Binds.empty()) kept.push_back(d);
    }
    log::Printf("Capture devices ({}) can be: [{}]", all.size(), absl::StrJoin(texts, " "));
    if (kept.size() != all.size()) {
      if (kept.empty()) {
        log::Printf("No capture device matched binding={}", a.agent.binding);
        if (!a.stats.dryRun) (void)Stop().requested.WaitFor(std::chrono::seconds(60));
        return;
      }
      std::vector<std::string> keptTexts;
      for (const auto& d : kept) keptTexts.push_back(d.String());
      log::Printf("Capture devices ({}) will be: [{}]", kept.size(), absl::StrJoin(keptTexts, " "));
    }
    bool retry = false;
    for (size_t n = 0; n < kept.size() && !retry; ++n) {
      const auto& dev = kept[n];
      log::Printf("creating {} sniffer agent for device {} of {}: {}", program, n + 1, kept.size(), dev.String());
      auto made = sn::NewTcpConnectionSniffer(dev, a.derived.capture, w.synResponses, factory);
      if (!made.ok()) {
        if (sn::IsErrorIPv6issue(made.status()) && a.derived.capture.ipv6 && n == 0) {
          log::Warnf("NewTcpConnectionSniffer failed, will retry with IPv6 disabled.  Error: {}",
                     Msg(made.status()));
          a.derived.capture.ipv6 = false;
          a.derived.ipv6 = false;
          ipv6Error = Msg(made.status());
          retry = true;
          continue;
        }
        sys::Fatalf(1, "error creating sniffer: {}", Msg(made.status()));
      }
      sniffers.push_back(std::move(*made));
      auto* sniffer = sniffers.back().get();
      sniffer->group = w.capture;
      sniffer->syncMode = SyncMode(a.derived.captureMode);
      sniffer->ConnectionEvent = w.connectionEvents;
      if (n == 0) StartFirstDeviceTasks(a, w, ipv6Error);
      StartPacketStats(a, w, sniffer, dev.Name, n == 0);
      if (n == 0) checkin::Update("sniffer.Run", "Started", "");
      const std::string subName = "sniffer.Run." + dev.Name;
      const int64_t maxConn = a.agent.maxConn;
      if (n + 1 < kept.size()) {
        auto oneSec = w.oneSec;
        const std::string name = dev.Name;
        StartTask(subName, [oneSec, subName, sniffer, maxConn, name] {
          auto sub = oneSec->DrySubscribe(subName);
          (void)sniffer->Run(maxConn);
          sub->Unsubscribe();
          std::this_thread::sleep_for(std::chrono::seconds(10));
          log::Println("Forcing exit from", name, "sniffer");
          process::ExitProcess(0);
        });
        continue;
      }
      auto sub = w.oneSec->DrySubscribe(subName);
      if (auto st = sniffer->Run(maxConn); !st.ok()) log::Warnf("sniffer.Run: {}", Msg(st));
      checkin::Update("sniffer.Run", "Exited", "");
      sub->Unsubscribe();
    }
    if (!retry) return;
  }
}

}  // namespace

std::string Banner(const options::AgentConfig& a) {
  const std::string ipv6 = std::string(a.agent.supportIPv6.Is("auto") ? "auto->" : "") +
                           (a.derived.ipv6 ? "enabled" : "disabled");
  const std::string sub =
      a.agent.captureSubsampling != 0 ? fmt::format("subsampling 2**{}, ", a.agent.captureSubsampling) : "";
  return fmt::format("{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} "
                     "maxDigestSlots={}, {}sending to [{}] and {}",
                     a.cfg.Name, a.cfg.Version, absl::AsciiStrToLower(a.agent.captureMode), a.agent.numProcs,
                     a.stats.hostId, a.derived.configuredBinding, ipv6, a.agent.maxConn, a.agent.maxQuerySlots, sub,
                     absl::StrJoin(a.derived.aggregatorURIs, " "), a.agent.apiURI);
}

void RunSnifferAgent(bool trackSynResponses, proto::tcp::stream::TcpConnectionHandlerFactory handlerFactory,
                     options::AgentConfig& a, DecoderLinks decoder,
                     std::shared_ptr<sn::CaptureGroup> capture) {
  const std::string program = a.cfg.Name;
  const std::string version = a.cfg.Version;
  const uint64_t host = a.stats.hostId;
  auto api = a.derived.api;
  // One agent per program and host: the lock file (not taken when the
  // supervisor started this process).
  if (!sys::IsSupervisorChild()) {
    if (!sys::locking::LockProcess(a.agent.lockDir, fmt::format("{}_{}", program, host)).ok()) {
      process::WriteStderr("another instance appears to be running\n");
      process::ExitProcess(kLockHeldStatus);
    }
  }
  Wiring w;
  w.config = &a;
  w.runner = a.derived.runner;
  w.trackSynResponses = trackSynResponses;
  w.capture = capture ? std::move(capture) : std::make_shared<sn::CaptureGroup>(a.agent.numProcs);
  w.queryEvents = decoder.queryEvents ? std::move(decoder.queryEvents) : proto::query::NewQueryEventQueue();
  w.metricAgentQueue = std::move(decoder.metricAgentQueue);
  // The login failures the decoder reports, and the decoder's run-time
  // values, made here unless the caller shares its own.
  w.logins = decoder.logins ? std::move(decoder.logins)
                            : std::make_shared<proto::mysql::LoginFailureQueue>(proto::mysql::kLoginFailureQueueSize);
  w.decoderRuntime = decoder.runtime ? std::move(decoder.runtime) : std::make_shared<proto::mysql::DecoderRuntime>();
  // The one-second ticker every task subscribes to, then the banner.
  w.oneSec = core::varadede::New(std::chrono::seconds(1), std::chrono::seconds(1));
  log::Printf("{}", Banner(a));
  // The signal task.
  StartTask("HandleStandardSignals", [api, host, program, version, capture = w.capture] {
    HandleSignals(api, host, program, version, capture);
  });
  // The configuration report, taken now and sent with the start-up
  // reports below.
  std::optional<ConfigReport> report;
  if (a.agent.fetchConfig && api) report = CurrentConfigReport(a);
  // The query log file.
  std::shared_ptr<dbagent::QueryLog> queryLog;
  if (!a.stats.queryLog.empty()) queryLog = OpenQueryLog(a, w);
  // Profiling, when asked for.
  if (!a.agent.profiling.empty() && api) {
    const std::string profiling = a.agent.profiling;
    StartTask("Profile", [api, host, program, profiling] {
      const auto st = prof::Profile(*api, host, program, profiling);
      log::Println(st.ok() ? std::string("<nil>") : Msg(st));
    });
  }
  // Check-ins and the start-up reports.
  checkin::Setup(program, version, a.cfg.BuildVersion, api);
  StartStartupReports(a, std::move(report));
  // Every queue and task.
  StartTasks(w);
  // The capture: from a file, from a capture helper, or live; returns
  // when the capture ends or the agent is stopped.
  if (!a.agent.dumpFile.empty()) {
    log::Printf("creating {} sniffer agent for file: {}", program, a.agent.dumpFile);
    RunOneSniffer(a, w,
                  sn::NewTcpDumpSniffer(a.agent.dumpFile, a.agent.binding, a.derived.capture, w.synResponses,
                                        handlerFactory),
                  "error creating sniffer: ");
  } else if (!a.agent.pcapHelper.empty()) {
    log::Printf("creating {} sniffer agent with pcap helper: {}", program, a.agent.pcapHelper);
    RunOneSniffer(a, w,
                  sn::NewTcpDumpHelper(a.agent.pcapHelper, a.agent.binding, a.derived.capture, w.synResponses,
                                       handlerFactory),
                  "error running helper: ");
  } else {
    RunLive(a, w, handlerFactory);
  }
  // The orderly stop.
  Stop().stopping.Fire();
  OrderlyStop(w);
  // The last rows reach the file as the writer closes.
  dbagent::SetProcessQueryLog(nullptr);
  if (queryLog) queryLog->Flush();
}

}  // namespace zq::agents::snifferagent
