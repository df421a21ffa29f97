// StartTasks: the run's queues and long-running tasks as a list of named
// starts, each making what it owns in the wiring and starting the tasks
// that read it, in the order the run needs them (every queue before the
// tasks that read from it, every reader before the stop closes its input).
#include <chrono>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/send_to_aggregator.h"
#include "agents/common/reporting/api_traffic.h"
#include "agents/dbagent/process_tags.h"
#include "agents/dbagent/query_log.h"
#include "agents/dbagent/sample_metrics.h"
#include "agents/dbagent/sample_stats.h"
#include "agents/proto/mysql/digestlevel/level.h"
#include "agents/queries/digest_queue.h"
#include "agents/queryagent/connect_metrics.h"
#include "agents/queryagent/event_poster.h"
#include "agents/queryagent/fan_out.h"
#include "agents/queryagent/login_failure_events.h"
#include "agents/queryagent/sniffer_events.h"
#include "agents/queryagent/syn_response_events.h"
#include "agents/snifferagent/wiring.h"
#include "core/sync/task.h"
#include "log/log.h"

namespace zq::agents::snifferagent {
namespace {

using core::sync::StartTask;

// Reads a queue until it is closed.
template <class Q>
void Drain(Q& q) {
  while (q.recv()) {
  }
}

queryagent::StatsTaskSettings TaskSettings(const options::AgentConfig& a) {
  return {a.stats.hostId, a.stats.dryRun};
}

// The metric-sample queue every statistics task writes and the aggregator
// sender reads.
void MakeMetricSamples(const options::AgentConfig&, Wiring& w) {
  w.stats = std::make_shared<queryagent::StatsQueue>(kStatsQueueSize);
}

// The query-sample queue, a tenth of the query-event queue: samples are a
// trickle, and the sampling task drops rather than waits when the reader
// lags. In a dry run a drain stands in for the sibling link.
void MakeQuerySamples(const options::AgentConfig& a, Wiring& w) {
  if (a.agent.disableSampling) return;
  w.samples = std::make_shared<dbagent::QuerySampleQueue>(w.queryEvents->capacity() / 10);
  if (!a.stats.dryRun) return;
  w.quitSendSamples = std::make_shared<core::sync::Event>();
  StartTask("DryRunSamples", [samples = w.samples, quit = w.quitSendSamples] {
    Drain(*samples);
    quit->Fire();
  });
}

// The sibling-agent link. Its exit request is made here and kept by the
// frame, so the stop can close it whatever state the link is in. Without
// sampling the link carries only the records coming in.
void StartSiblingLink(const options::AgentConfig& a, Wiring& w) {
  if (a.stats.dryRun) return;
  w.quitSendSamples = std::make_shared<core::sync::Event>();
  w.connectMetricsExitRequest = std::make_shared<core::sync::Event>();
  queryagent::ConnectToMetricsIO io;
  io.samples = w.samples;
  io.quitSendSamples = w.quitSendSamples;
  io.metricAgentQueue = w.metricAgentQueue;
  io.exitRequest = w.connectMetricsExitRequest;
  const queryagent::MetricsLinkSettings link{a.agent.runDir, a.agent.metricsAgentName, a.stats.hostId};
  w.StartRobust("ConnectToMetrics", [io, link] { queryagent::ConnectToMetrics(io, link); });
}

// The check-in send loop and the API traffic report.
void StartCheckins(const options::AgentConfig& a, Wiring& w) {
  auto api = a.derived.api;
  if (a.stats.dryRun || !api) return;
  const uint64_t host = a.stats.hostId;
  w.StartRobust("SendLoop", [oneSec = w.oneSec, token = a.agent.apiToken, host] {
    auto sub = oneSec->Subscribe("SendLoop");
    checkin::SendLoop(token, host, sub->C());
    sub->Unsubscribe();
  });
  auto subs = std::make_shared<TaskSubscription>(w.oneSec, "GetApiTraffic");
  w.StartRobust("GetApiTraffic", [subs, stats = w.stats, host, program = a.cfg.Name] {
    CheckedIn(*subs, "GetApiTraffic", [&](const auto& state, const auto& sub) {
      const reporting::TaskReport report{.ok = [state] { state->Ok(); }, .exit = {}, .fault = {}};
      reporting::GetApiTraffic(stats, host, program, sub->C(), report);
    });
  });
}

void StartFeatures(const options::AgentConfig& a, Wiring& w) { initFeatures(a, w); }

// The query-event fan-out: output 0 feeds the query metrics task, output 1
// the sampling task; then the queue of the sampling task's outcomes, which
// the digest rate watch reads.
void StartFanOut(const options::AgentConfig& a, Wiring& w) {
  const size_t cap = w.queryEvents->capacity();
  w.fan = a.agent.blockFanout ? queryagent::FanOut(w.queryEvents, cap, 2, 0)
                              : queryagent::FanOut(w.queryEvents, cap, 1, 1);
  w.droppedSamples = std::make_shared<queryagent::SampleStateQueue>(static_cast<size_t>(a.agent.digestQueueSize));
}

// The query tag upload, when query tags are enabled.
void StartTagUpload(const options::AgentConfig& a, Wiring& w) {
  if (!a.stats.enableQueryTags) return;
  w.queryTags = std::make_shared<dbagent::QueryTagQueue>(dbagent::kQueryTagQueueSize);
  const auto& allow = a.derived.tagAllowlistSet;
  const auto& deny = a.derived.tagDenylistSet;
  dbagent::TagUploadSettings ts{a.stats.hostId, a.stats.dryRun, a.stats.maxTagSlots, {allow.begin(), allow.end()},
                                {deny.begin(), deny.end()}};
  auto subs = std::make_shared<TaskSubscription>(w.oneSec, "ProcessTags");
  w.StartRobust("ProcessTags", [subs, tags = w.queryTags, stats = w.stats, api = a.derived.api,
                                program = a.cfg.Name, ts] {
    CheckedIn(*subs, "ProcessTags", [&](const auto&, const auto& sub) {
      dbagent::ResultLogger reporter;
      dbagent::ProcessTagsIO io;
      io.tags = tags;
      io.ticks = sub->C();
      io.api = api;
      io.reporter = &reporter;
      io.program = program;
      io.stats = stats;
      dbagent::ProcessTags(io, ts);
    });
  });
  log::Println("Query Tags enabled");
}

// The poster of the metrics tasks' events, which it posts on a task of
// its own (none in a dry run).
void MakeEventPoster(const options::AgentConfig& a, Wiring& w) {
  auto api = a.derived.api;
  if (a.stats.dryRun || !api) return;
  w.eventPoster = std::make_shared<queryagent::EventPoster>(
      [api](api_client::Event& ev) { return api->Events.Create(ev).error; });
}

dbagent::MetricsSettings MetricsSettingsOf(const options::AgentConfig& a) {
  dbagent::MetricsSettings ms;
  ms.hostId = a.stats.hostId;
  ms.dryRun = a.stats.dryRun;
  ms.disableTagging = a.stats.disableTagging;
  ms.disableDbMetrics = a.stats.disableDbMetrics;
  ms.disableUserMetrics = a.stats.disableUserMetrics;
  ms.disableCallerMetrics = a.stats.disableCallerMetrics;
  ms.digestMetrics = a.stats.digestMetrics;
  ms.sendSqlBytes = a.mysql.sendSqlBytes;
  ms.maxSampleSlots = a.stats.maxSampleSlots;
  ms.maxAvgDigestRate = a.stats.maxAvgDigestRate;
  ms.multiplier = a.stats.subsamplingMultiplier;
  return ms;
}

// The query metrics task, with a minute tick for pruning idle records.
void StartQueryMetrics(const options::AgentConfig& a, Wiring& w) {
  auto minute = core::varadede::New(std::chrono::minutes(1), std::chrono::seconds(0));
  auto totals = std::make_shared<dbagent::MetricsTotals>();
  auto subs = std::make_shared<TaskSubscription>(w.oneSec, "SampleMetrics");
  w.StartRobust("SampleMetrics", [subs, minute, events = w.fan[0], stats = w.stats, totals,
                                  poster = w.eventPoster, ms = MetricsSettingsOf(a), tags = w.queryTags,
                                  runtime = w.decoderRuntime] {
    CheckedIn(*subs, "SampleMetrics", [&](const auto& state, const auto& sub) {
      auto minuteSub = minute->Subscribe("SampleMetrics");
      dbagent::SampleMetricsIO io;
      io.events = events;
      io.stats = stats;
      io.ticks = sub->C();
      io.minuteTicks = minuteSub->C();
      io.block = [runtime](const std::string& tag) { runtime->tagPolicy().AddDenylisted(tag); };
      io.tags = tags;
      io.poster = poster.get();
      io.checkinOk = [state] { state->Ok(); };
      dbagent::SampleMetrics(io, ms, *totals);
      minuteSub->Unsubscribe();
    });
  });
}

// The digest rate watch: totals of the sampling task's outcomes, and a
// higher digest level while new query families come too fast.
void StartDigestRateWatch(const options::AgentConfig& a, Wiring& w) {
  queryagent::DigestTrackingSettings ds{TaskSettings(a), a.stats.maxAvgDigestRate, a.agent.autolimitDigestRate};
  auto digestTotals = std::make_shared<queryagent::SampleDigestTotals>();
  auto level = std::make_shared<proto::mysql::digestlevel::Level>(
      proto::mysql::DecoderRuntime::DigestLevelOf(w.decoderRuntime));
  auto subs = std::make_shared<TaskSubscription>(w.oneSec, "TrackSamplesDigests");
  w.StartRobust("TrackSamplesDigests", [subs, states = w.droppedSamples, stats = w.stats, poster = w.eventPoster,
                                        ds, digestTotals, level] {
    // It counts the sampling task's outcomes: its wake-ups can wait for
    // the sampling task's turn to end.
    core::sync::DeferWakeUps();
    CheckedIn(*subs, "TrackSamplesDigests", [&](const auto&, const auto& sub) {
      queryagent::DigestTrackingIO io;
      io.states = states;
      io.ticks = sub->C();
      io.stats = stats;
      io.level = level.get();
      io.poster = poster.get();
      queryagent::TrackSamplesDigests(io, ds, *digestTotals);
    });
  });
}

// The sampling task, with the digest queue its wrapper makes (anew on
// every start) on the "DigestQueue" subscription.
void StartSampling(const options::AgentConfig& a, Wiring& w) {
  dbagent::SampleStatsIO io;
  io.events = w.fan[1];
  io.samples = w.samples;
  io.states = w.droppedSamples;
  io.queryLog = dbagent::ProcessQueryLog();
  auto settings = std::make_shared<const dbagent::SampleSettings>(SampleSettingsOf(a));
  const size_t queueSize = static_cast<size_t>(a.agent.digestQueueSize);
  const auto slots = static_cast<uint32_t>(a.agent.maxQuerySlots);
  const int obfuscation = static_cast<int>(a.agent.queryObfuscation);
  auto subs = std::make_shared<TaskSubscription>(w.oneSec, "DigestQueue");
  w.StartRobust("SampleStats", [subs, io, settings, quit = w.quitSampleStats, queueSize, slots, obfuscation,
                                api = a.derived.api]() mutable {
    CheckedIn(*subs, "SampleStats", [&](const auto&, const auto& sub) {
      io.digests = api ? queries::NewDigestQueue(queueSize, slots, obfuscation,
                                                 std::make_shared<queries::QueriesApi>(api), sub->C())
                       : nullptr;
      // On a fault the runner starts the wrapper again; what this start
      // made ends first, as after a normal return. The subscription ends
      // before the digest queue closes: the sender then stops at once
      // rather than hold the stop up with a last upload.
      struct Cleanup {
        std::shared_ptr<core::varadede::Subscriber> sub;
        std::shared_ptr<queries::DigestQueue> digests;
        ~Cleanup() {
          sub->Unsubscribe();
          if (digests) digests->Close();
        }
      } cleanup{sub, io.digests};
      dbagent::SampleStats(io, *settings);
      sub->Unsubscribe();
      quit->Fire();
    });
  });
}

// The sniffer's connection events and the task that counts them.
void StartConnectionEvents(const options::AgentConfig& a, Wiring& w) {
  w.connectionEvents = std::make_shared<proto::tcp::sniffer::ConnectionEventQueue>(kConnectionEventQueueSize);
  auto totals = std::make_shared<queryagent::SnifferEventTotals>();
  auto subs = std::make_shared<TaskSubscription>(w.oneSec, "SampleSnifferEvents");
  w.StartRobust("SampleSnifferEvents", [subs, q = w.connectionEvents, stats = w.stats, settings = TaskSettings(a),
                                        totals] {
    CheckedIn(*subs, "SampleSnifferEvents", [&](const auto&, const auto& sub) {
      queryagent::SampleSnifferEvents(*q, *sub->C(), *stats, settings, *totals);
    });
  });
}

// The SYN response latencies, when the capture tracks them.
void StartSynResponses(const options::AgentConfig& a, Wiring& w) {
  if (!w.trackSynResponses) return;
  w.synResponses = std::make_shared<proto::tcp::sniffer::SynLatencyQueue>(kSynResponseQueueSize);
  auto subs = std::make_shared<TaskSubscription>(w.oneSec, "SampleSynResponseEvents");
  w.StartRobust("SampleSynResponseEvents", [subs, q = w.synResponses, stats = w.stats, settings = TaskSettings(a)] {
    CheckedIn(*subs, "SampleSynResponseEvents", [&](const auto&, const auto& sub) {
      queryagent::SampleSynResponseEvents(*q, *sub->C(), *stats, settings);
    });
  });
}

// The task that counts the login failures the decoder reports.
void StartLoginFailures(const options::AgentConfig& a, Wiring& w) {
  auto subs = std::make_shared<TaskSubscription>(w.oneSec, "SampleLoginFailureEvents");
  w.StartRobust("SampleLoginFailureEvents", [subs, q = w.logins, stats = w.stats, settings = TaskSettings(a),
                                             done = w.loginEventsDone] {
    CheckedIn(*subs, "SampleLoginFailureEvents", [&](const auto&, const auto& sub) {
      queryagent::SampleLoginFailureEvents(*q, *sub->C(), *stats, settings, done.get());
    });
  });
}

// The aggregator sender (in a dry run, a drain of the metric samples).
void StartAggregatorSender(const options::AgentConfig& a, Wiring& w) {
  if (a.stats.dryRun) {
    StartTask("DryRunStats", [stats = w.stats] { Drain(*stats); });
    return;
  }
  w.StartRobust("SendToAggregator", [uris = a.derived.aggregatorURIs, bin = a.agent.aggrBinProto,
                                     program = a.cfg.Name, stats = w.stats, done = w.quitSendAgg] {
    aggregator::ChoiceEnv env;
    env.startCheckin = [](const std::string& name) {
      return ReportOf(checkin::StartWithTimeout(name, std::chrono::nanoseconds(0)));
    };
    aggregator::SendToAggregator(uris, bin, program, stats, done, env);
  });
}

using Start = void (*)(const options::AgentConfig&, Wiring&);

// In this order: every queue before its readers and writers.
constexpr Start kStarts[] = {
    MakeMetricSamples,  MakeQuerySamples,   StartSiblingLink,      StartCheckins,
    StartFeatures,      StartFanOut,        StartTagUpload,        MakeEventPoster, StartQueryMetrics,
    StartDigestRateWatch, StartSampling,    StartConnectionEvents, StartSynResponses,
    StartLoginFailures, StartAggregatorSender,
};

}  // namespace

void StartTasks(Wiring& w) {
  for (Start start : kStarts) start(*w.config, w);
}

}  // namespace zq::agents::snifferagent
