#include "agents/snifferagent/wiring.h"

#include <chrono>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/send_to_aggregator.h"
#include "agents/common/reporting/api_traffic.h"
#include "agents/dbagent/process_tags.h"
#include "agents/dbagent/query_log.h"
#include "agents/dbagent/sample_metrics.h"
#include "agents/dbagent/sample_stats.h"
#include "agents/features/features.h"
#include "agents/proto/mysql/digestlevel/level.h"
#include "agents/queries/digest_queue.h"
#include "agents/queryagent/connect_metrics.h"
#include "agents/queryagent/event_poster.h"
#include "agents/queryagent/fan_out.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/auditfirst/auditfirst.h"
#include "agents/queryagent/filter/debugqueries/debugqueries.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/login_failure_events.h"
#include "agents/queryagent/sniffer_events.h"
#include "agents/queryagent/syn_response_events.h"
#include "core/sync/task.h"
#include "keelhold/keelhold.h"
#include "log/log.h"
#include "process/exit.h"
#include "process/fault.h"

namespace zq::agents::snifferagent {

namespace {

using core::sync::StartTask;
using core::varadede::Ticker;

keelhold::RunOptions g_runner;  // written once by StartTasks, before any task

std::shared_ptr<features::Feature> g_queryMetrics;
std::shared_ptr<features::Feature> g_querySamples;

// Reads a queue until it is closed.
template <class Q>
void Drain(Q& q) {
  while (q.recv()) {
  }
}

// A pattern the option validation compiled already; a failure here would
// be a programming fault, so it ends the process like the validation does.
template <class T>
T Checked(absl::StatusOr<T> made) {
  if (!made.ok()) throw process::Fault(std::string(made.status().message()));
  return *std::move(made);
}

}  // namespace

reporting::TaskReport ReportOf(const std::shared_ptr<checkin::State>& state) {
  return reporting::TaskReport{.ok = [state] { state->Ok(); },
                               .exit = [state] { state->Exit(); },
                               .fault = [state] { state->ExitByFault(); }};
}

void CheckedIn(TaskSubscription& subs, const std::string& name, const CheckedInBody& body) {
  auto state = checkin::StartWithTimeout(name, std::chrono::nanoseconds(0));
  const checkin::ExitGuard exit(state);
  auto sub = subs.Take();
  body(state, sub);
  sub->Unsubscribe();
}

dbagent::SampleSettings SampleSettingsOf(const options::AgentConfig& a) {
  namespace filter = queryagent::filter;
  dbagent::SampleSettings s;
  s.hostId = a.stats.hostId;
  s.dryRun = a.stats.dryRun;
  s.sampleMinFamilyTime = a.stats.sampleMinFamilyTime;
  s.sampleInterval = a.stats.sampleInterval;
  s.maxSampleSlots = a.stats.maxSampleSlots;
  s.sampleRateLimit = a.stats.sampleRateLimit;
  s.maxSampleLength = static_cast<size_t>(a.stats.maxSampleLength);
  s.maxImportantSampleLength = static_cast<size_t>(a.stats.maxImportantSampleLength);
  // Audit, then audit-first, then exactly one debug-queries or
  // pass-through filter.
  const auto& f = a.derived.filters;
  if (!a.agent.queryAuditPattern.empty()) {
    s.extraSampleFilters.push_back(Checked(filter::audit::New(a.agent.queryAuditPattern)));
  }
  if (f.auditFirst) {
    s.extraSampleFilters.push_back(std::make_shared<filter::auditfirst::AuditFirst>(f.auditFirstSlots));
  }
  if (!f.debugIds.empty()) {
    s.extraSampleFilters.push_back(std::make_shared<filter::debugqueries::DebugQueriesFilter>(
        std::unordered_set<uint64_t>(f.debugIds.begin(), f.debugIds.end())));
  } else {
    s.extraSampleFilters.push_back(std::make_shared<filter::DummyFilter>());
  }
  if (!a.agent.queryWhitelistPattern.empty() || !a.agent.queryBlacklistPattern.empty()) {
    s.samplePatternFilter =
        Checked(filter::pattern::New(a.agent.queryWhitelistPattern, a.agent.queryBlacklistPattern));
  } else {
    s.samplePatternFilter = std::make_shared<filter::DummyFilter>();
  }
  return s;
}

TaskSubscription::TaskSubscription(std::shared_ptr<Ticker> ticker, std::string name)
    : ticker_(std::move(ticker)), name_(std::move(name)), first_(ticker_->Subscribe(name_)) {}

std::shared_ptr<core::varadede::Subscriber> TaskSubscription::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (first_) return std::exchange(first_, nullptr);
  }
  return ticker_->Subscribe(name_);
}

std::shared_ptr<proto::query::QueryEventQueue> QueryEvents() {
  static const auto q = proto::query::NewQueryEventQueue();
  return q;
}

void StartRobust(const std::string& name, std::function<void()> fn) {
  StartTask(name, [fn = std::move(fn)] { keelhold::Run(fn, g_runner); });
}

void initFeatures(const options::AgentConfig& a, const std::shared_ptr<Ticker>& oneSec) {
  using features::ServiceState;
  g_queryMetrics = features::Register("Query Metrics", "On-host query metrics");
  g_querySamples = features::Register("Query Samples", "Query samples");
  g_queryMetrics->SetState(ServiceState::Initializing);
  g_querySamples->SetState(a.agent.disableSampling ? ServiceState::Disabled : ServiceState::Ok);
  if (!oneSec || !a.derived.api) return;
  auto api = a.derived.api;
  const std::string program = a.cfg.Name;
  const uint64_t host = a.stats.hostId;
  StartRobust("FeatureSendLoop", [api, program, host, oneSec] {
    auto sub = oneSec->Subscribe("FeatureSendLoop");
    features::AgentsPublisher publisher(api);
    features::SendLoop(program, host, publisher, sub->C());
    sub->Unsubscribe();
  });
}

std::shared_ptr<features::Feature> QueryMetricsFeature() { return g_queryMetrics; }

void StartTasks(options::AgentConfig& a, Wiring& w, bool trackSynResponses) {
  g_runner = a.derived.runner;
  const bool dryRun = a.stats.dryRun;
  const uint64_t host = a.stats.hostId;
  const std::string program = a.cfg.Name;
  const queryagent::StatsTaskSettings taskSettings{host, dryRun};
  auto oneSec = w.oneSec;
  auto api = a.derived.api;

  // The stats queue every sampling task writes and the aggregator sender reads.
  w.stats = std::make_shared<queryagent::StatsQueue>(kStatsQueueSize);
  // The sample queue, a tenth of the query-event queue: samples are a trickle, and the
  // sampling task drops rather than waits when the reader lags.
  if (!a.agent.disableSampling) {
    w.samples = std::make_shared<dbagent::QuerySampleQueue>(QueryEvents()->capacity() / 10);
    if (dryRun) {
      w.quitSendSamples = std::make_shared<core::sync::Event>();
      auto samples = w.samples;
      auto quit = w.quitSendSamples;
      StartTask("DryRunSamples", [samples, quit] {
        Drain(*samples);
        quit->Fire();
      });
    }
  }
  // The sibling-agent link. Its exit request is made here and kept by the
  // frame, so the stop can close it whatever state the link is in. Without
  // sampling the link carries only the records coming in.
  if (!dryRun) {
    w.quitSendSamples = std::make_shared<core::sync::Event>();
    w.connectMetricsExitRequest = std::make_shared<core::sync::Event>();
    queryagent::ConnectToMetricsIO io;
    io.samples = w.samples;
    io.quitSendSamples = w.quitSendSamples;
    io.metricAgentQueue = w.metricAgentQueue;
    io.exitRequest = w.connectMetricsExitRequest;
    const queryagent::MetricsLinkSettings link{a.agent.runDir, a.agent.metricsAgentName, host};
    StartRobust("ConnectToMetrics", [io, link] { queryagent::ConnectToMetrics(io, link); });
  }

  // The check-in send loop and the API traffic report.
  if (!dryRun && api) {
    const std::string token = a.agent.apiToken;
    StartRobust("SendLoop", [oneSec, token, host] {
      auto sub = oneSec->Subscribe("SendLoop");
      checkin::SendLoop(token, host, sub->C());
      sub->Unsubscribe();
    });
    auto stats = w.stats;
    auto subs = std::make_shared<TaskSubscription>(oneSec, "GetApiTraffic");
    StartRobust("GetApiTraffic", [subs, stats, host, program] {
      CheckedIn(*subs, "GetApiTraffic", [&](const auto& state, const auto& sub) {
        const reporting::TaskReport report{.ok = [state] { state->Ok(); }, .exit = {}, .fault = {}};
        reporting::GetApiTraffic(stats, host, program, sub->C(), report);
      });
    });
  }
  // The feature loop.
  initFeatures(a, oneSec);

  // The query-event fan-out: output 0 feeds the query metrics task, output 1 the sampling task.
  w.queryEvents = QueryEvents();
  const size_t cap = w.queryEvents->capacity();
  w.fan = a.agent.blockFanout ? queryagent::FanOut(w.queryEvents, cap, 2, 0)
                              : queryagent::FanOut(w.queryEvents, cap, 1, 1);
  // The sampling task's outcomes, read by the digest rate watch.
  w.droppedSamples = std::make_shared<queryagent::SampleStateQueue>(static_cast<size_t>(a.agent.digestQueueSize));
  // The query tag upload, when query tags are enabled.
  if (a.stats.enableQueryTags) {
    w.queryTags = std::make_shared<dbagent::QueryTagQueue>(dbagent::kQueryTagQueueSize);
    dbagent::TagUploadSettings ts{host, dryRun, a.stats.maxTagSlots, a.derived.tagAllowlistSet,
                                  a.derived.tagDenylistSet};
    auto tags = w.queryTags;
    auto stats = w.stats;
    auto subs = std::make_shared<TaskSubscription>(oneSec, "ProcessTags");
    StartRobust("ProcessTags", [subs, tags, stats, api, program, ts] {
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

  // The query metrics task, with a minute tick for pruning idle records.
  {
    dbagent::MetricsSettings ms;
    ms.hostId = host;
    ms.dryRun = dryRun;
    ms.disableTagging = a.stats.disableTagging;
    ms.disableDbMetrics = a.stats.disableDbMetrics;
    ms.disableUserMetrics = a.stats.disableUserMetrics;
    ms.disableCallerMetrics = a.stats.disableCallerMetrics;
    ms.digestMetrics = a.stats.digestMetrics;
    ms.sendSqlBytes = a.mysql.sendSqlBytes;
    ms.maxSampleSlots = a.stats.maxSampleSlots;
    ms.maxAvgDigestRate = a.stats.maxAvgDigestRate;
    ms.multiplier = a.stats.subsamplingMultiplier;
    auto minute = core::varadede::New(std::chrono::minutes(1), std::chrono::seconds(0));
    auto totals = std::make_shared<dbagent::MetricsTotals>();
    std::shared_ptr<queryagent::EventPoster> poster;
    if (!dryRun && api) {
      poster = std::make_shared<queryagent::EventPoster>(
          [api](api_client::Event& ev) { return api->Events.Create(ev).error; });
    }
    auto events = w.fan[0];
    auto stats = w.stats;
    auto tags = w.queryTags;
    auto runtime = w.decoderRuntime;
    auto subs = std::make_shared<TaskSubscription>(oneSec, "SampleMetrics");
    StartRobust("SampleMetrics", [subs, minute, events, stats, totals, poster, ms, tags, runtime] {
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
    // The digest rate watch: totals of the sampling task's outcomes, and a
    // higher digest level while new query families come too fast.
    queryagent::DigestTrackingSettings ds{taskSettings, a.stats.maxAvgDigestRate, a.agent.autolimitDigestRate};
    auto states = w.droppedSamples;
    auto digestTotals = std::make_shared<queryagent::SampleDigestTotals>();
    auto level = std::make_shared<proto::mysql::digestlevel::Level>(
        proto::mysql::DecoderRuntime::DigestLevelOf(w.decoderRuntime));
    auto digestSubs = std::make_shared<TaskSubscription>(oneSec, "TrackSamplesDigests");
    StartRobust("TrackSamplesDigests", [subs = digestSubs, states, stats, poster, ds, digestTotals, level] {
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
  {
    dbagent::SampleStatsIO io;
    io.events = w.fan[1];
    io.samples = w.samples;
    io.states = w.droppedSamples;
    io.queryLog = dbagent::ProcessQueryLog();
    auto settings = std::make_shared<const dbagent::SampleSettings>(SampleSettingsOf(a));
    auto quit = w.quitSampleStats;
    const size_t queueSize = static_cast<size_t>(a.agent.digestQueueSize);
    const auto slots = static_cast<uint32_t>(a.agent.maxQuerySlots);
    const int obfuscation = static_cast<int>(a.agent.queryObfuscation);
    auto subs = std::make_shared<TaskSubscription>(oneSec, "DigestQueue");
    StartRobust("SampleStats", [subs, io, settings, quit, queueSize, slots, obfuscation, api]() mutable {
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
  w.connectionEvents = std::make_shared<proto::tcp::sniffer::ConnectionEventQueue>(kConnectionEventQueueSize);
  {
    auto q = w.connectionEvents;
    auto stats = w.stats;
    auto totals = std::make_shared<queryagent::SnifferEventTotals>();
    auto subs = std::make_shared<TaskSubscription>(oneSec, "SampleSnifferEvents");
    StartRobust("SampleSnifferEvents", [subs, q, stats, taskSettings, totals] {
      CheckedIn(*subs, "SampleSnifferEvents", [&](const auto&, const auto& sub) {
        queryagent::SampleSnifferEvents(*q, *sub->C(), *stats, taskSettings, *totals);
      });
    });
  }
  // The SYN response latencies, when the capture tracks them.
  if (trackSynResponses) {
    w.synResponses = std::make_shared<proto::tcp::sniffer::SynLatencyQueue>(kSynResponseQueueSize);
    auto q = w.synResponses;
    auto stats = w.stats;
    auto subs = std::make_shared<TaskSubscription>(oneSec, "SampleSynResponseEvents");
    StartRobust("SampleSynResponseEvents", [subs, q, stats, taskSettings] {
      CheckedIn(*subs, "SampleSynResponseEvents", [&](const auto&, const auto& sub) {
        queryagent::SampleSynResponseEvents(*q, *sub->C(), *stats, taskSettings);
      });
    });
  }
  // The task that counts the login failures the decoder reports.
  {
    auto q = w.logins;
    auto stats = w.stats;
    auto done = w.loginEventsDone;
    auto subs = std::make_shared<TaskSubscription>(oneSec, "SampleLoginFailureEvents");
    StartRobust("SampleLoginFailureEvents", [subs, q, stats, taskSettings, done] {
      CheckedIn(*subs, "SampleLoginFailureEvents", [&](const auto&, const auto& sub) {
        queryagent::SampleLoginFailureEvents(*q, *sub->C(), *stats, taskSettings, done.get());
      });
    });
  }
  // The aggregator sender (in a dry run, a drain of the stats queue).
  auto stats = w.stats;
  if (dryRun) {
    StartTask("DryRunStats", [stats] { Drain(*stats); });
  } else {
    auto done = w.quitSendAgg;
    const auto uris = a.derived.aggregatorURIs;
    const bool bin = a.agent.aggrBinProto;
    StartRobust("SendToAggregator", [uris, bin, program, stats, done] {
      aggregator::ChoiceEnv env;
      env.startCheckin = [](const std::string& name) {
        return ReportOf(checkin::StartWithTimeout(name, std::chrono::nanoseconds(0)));
      };
      aggregator::SendToAggregator(uris, bin, program, stats, done, env);
    });
  }
}

void OrderlyStop(options::AgentConfig& a, Wiring& w) {
  const std::string program = a.cfg.Name;
  const std::string version = a.cfg.Version;
  // Inputs first, so every consumer drains what its producers left.
  w.queryEvents->close();
  w.watchdogQuit->Fire();
  w.connectionEvents->close();
  w.quitSampleStats->Wait();
  w.droppedSamples->close();
  if (w.samples) w.samples->close();
  if (w.connectMetricsExitRequest) w.connectMetricsExitRequest->Fire();
  if (w.quitSendSamples) w.quitSendSamples->Wait();
  w.logins->close();
  w.loginEventsDone->Wait();

  w.oneSec->Stop();
  auto ticker = w.oneSec;
  StartTask("ExitTimer", [ticker, program, version] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::string names;
    for (const auto& [name, dropped] : ticker->DroppedDetails()) {
      if (name == "ticker") continue;
      names += (names.empty() ? "" : " ") + name;
    }
    if (!names.empty()) {
      log::Printf("{} version {} exiting main. Some tickers didn't exit: [{}]", program, version, names);
    } else {
      log::Printf("{} version {} exiting main. SendToAggregator didn't exit.", program, version);
    }
    process::ExitProcess(0);
  });
  w.oneSec->FinishCh()->Wait();
  w.stats->close();
  if (!a.stats.dryRun) w.quitSendAgg->recv();
  log::Printf("{} version {} exiting main", program, version);
  if (w.synResponses) w.synResponses->close();
}

}  // namespace zq::agents::snifferagent
