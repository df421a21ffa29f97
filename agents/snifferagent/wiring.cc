/*
 * Builds the sampling task's settings from the options, wraps tasks with check-in reporting and
 * per-task ticker subscriptions, registers the two query features with their send loop, and stops
 * the run in a fixed order. CheckedIn takes a TaskSubscription's subscriber and hands it, with a
 * fresh check-in handle, to the task body. StartRobust runs such bodies under the fault-tolerant
 * runner. OrderlyStop closes each producer's queue before waiting on the signal of the matching
 * consumer. It then stops the one-second ticker and waits for it to finish, with a timer task that
 * ends the process if that wait hangs.
 */
#include "agents/snifferagent/wiring.h"

#include <chrono>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/auditfirst/auditfirst.h"
#include "agents/queryagent/filter/debugqueries/debugqueries.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "core/sync/task.h"
#include "keelhold/keelhold.h"
#include "log/log.h"
#include "process/exit.h"
#include "process/fault.h"

namespace zq::agents::snifferagent {

namespace {

using core::sync::StartTask;
using core::varadede::Ticker;

// A pattern the option validation compiled already; a failure here would
// be a programming fault, so it ends the process like the validation does.
template <class T>
T Checked(absl::StatusOr<T> made) {
  // The status message becomes the fault text; the value is moved out only when made is ok.
  if (!made.ok()) throw process::Fault(std::string(made.status().message()));
  return *std::move(made);
}

}  // namespace

// Each callback holds its own copy of the shared pointer, so the check-in handle lives as long as
// the report does, even after the caller's pointer is gone.
reporting::TaskReport ReportOf(const std::shared_ptr<checkin::State>& state) {
  return reporting::TaskReport{.ok = [state] { state->Ok(); },
                               .exit = [state] { state->Exit(); },
                               .fault = [state] { state->ExitByFault(); }};
}

void CheckedIn(TaskSubscription& subs, const std::string& name, const CheckedInBody& body) {
  auto state = checkin::StartWithTimeout(name, std::chrono::nanoseconds(0));
  // Declared before the body runs, so leaving this scope by return or by a fault records the way
  // out through the same handle.
  const checkin::ExitGuard exit(state);
  // On the task's first run this is the subscription made when the task was started; a rerun after
  // a fault gets a new one under the same name.
  auto sub = subs.Take();
  body(state, sub);
  // Reached only after body returns.
  sub->Unsubscribe();
}

dbagent::SampleSettings SampleSettingsOf(const options::AgentConfig& a) {
  namespace filter = queryagent::filter;
  // Fields are copied one by one; only the two length limits need a cast, to size_t.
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
  // An audit filter is added only for a nonempty pattern; Checked turns a pattern that fails to
  // compile into a process fault.
  if (!a.agent.queryAuditPattern.empty()) {
    s.extraSampleFilters.push_back(Checked(filter::audit::New(a.agent.queryAuditPattern)));
  }
  if (f.auditFirst) {
    s.extraSampleFilters.push_back(std::make_shared<filter::auditfirst::AuditFirst>(f.auditFirstSlots));
  }
  // Either branch adds one filter, so the list always ends with the debug-queries filter or the
  // pass-through DummyFilter. The ids go into a set, so duplicates collapse: debugIds {7, 7, 9}
  // becomes {7, 9}.
  if (!f.debugIds.empty()) {
    s.extraSampleFilters.push_back(std::make_shared<filter::debugqueries::DebugQueriesFilter>(
        std::unordered_set<uint64_t>(f.debugIds.begin(), f.debugIds.end())));
  } else {
    s.extraSampleFilters.push_back(std::make_shared<filter::DummyFilter>());
  }
  // One pattern filter covers both lists and is built when either is nonempty; with both empty the
  // pass-through filter is used, so samplePatternFilter is never left null.
  if (!a.agent.queryWhitelistPattern.empty() || !a.agent.queryBlacklistPattern.empty()) {
    s.samplePatternFilter =
        Checked(filter::pattern::New(a.agent.queryWhitelistPattern, a.agent.queryBlacklistPattern));
  } else {
    s.samplePatternFilter = std::make_shared<filter::DummyFilter>();
  }
  return s;
}

// first_ is initialised from ticker_ and name_, which works because those members are declared
// before it; the subscription therefore exists before the task first runs.
TaskSubscription::TaskSubscription(std::shared_ptr<Ticker> ticker, std::string name)
    : ticker_(std::move(ticker)), name_(std::move(name)), first_(ticker_->Subscribe(name_)) {}

std::shared_ptr<core::varadede::Subscriber> TaskSubscription::Take() {
  {
    // The lock covers only the hand-over of first_; later subscriptions are made outside it.
    std::lock_guard<std::mutex> lock(mu_);
    // std::exchange leaves first_ null, so exactly one caller receives the construction-time
    // subscription.
    if (first_) return std::exchange(first_, nullptr);
  }
  // Every later call, such as a restart after a fault, subscribes again under the same name.
  return ticker_->Subscribe(name_);
}

void Wiring::StartRobust(const std::string& name, std::function<void()> fn) const {
  // runner is copied into the lambda, so the options in force at start are the ones keelhold::Run
  // uses, whatever the wiring holds later.
  StartTask(name, [fn = std::move(fn), runner = runner] { keelhold::Run(fn, runner); });
}

void initFeatures(const options::AgentConfig& a, Wiring& w) {
  using features::ServiceState;
  w.queryMetrics = features::Register("Query Metrics", "On-host query metrics");
  w.querySamples = features::Register("Query Samples", "Query samples");
  // Query Metrics always starts as Initializing; Query Samples starts as Disabled or Ok depending
  // on disableSampling.
  w.queryMetrics->SetState(ServiceState::Initializing);
  w.querySamples->SetState(a.agent.disableSampling ? ServiceState::Disabled : ServiceState::Ok);
  // Without the ticker or an API the features are still registered and set, but no send loop
  // starts.
  if (!w.oneSec || !a.derived.api) return;
  // Everything the loop needs is captured by value, so the task reads neither the options nor the
  // wiring after this returns.
  w.StartRobust("FeatureSendLoop", [api = a.derived.api, program = a.cfg.Name, host = a.stats.hostId,
                                    oneSec = w.oneSec] {
    // Subscribing inside the body gives each restart of the loop its own subscription.
    auto sub = oneSec->Subscribe("FeatureSendLoop");
    features::AgentsPublisher publisher(api);
    features::SendLoop(program, host, publisher, sub->C());
    sub->Unsubscribe();
  });
}

void OrderlyStop(Wiring& w) {
  const auto& a = *w.config;
  // Copied so the exit-timer task owns its own program and version text.
  const std::string program = a.cfg.Name;
  const std::string version = a.cfg.Version;
  // Inputs first, so every consumer drains what its producers left.
  w.queryEvents->close();
  w.watchdogQuit->Fire();
  w.connectionEvents->close();
  // Each wait follows the close of the queue before it, so the side that sets the signal has its
  // input closed by then.
  w.quitSampleStats->Wait();
  w.droppedSamples->close();
  // The sample queue, the sibling link's exit request and the sample sender's signal are optional;
  // each is checked for null on its own.
  if (w.samples) w.samples->close();
  if (w.connectMetricsExitRequest) w.connectMetricsExitRequest->Fire();
  if (w.quitSendSamples) w.quitSendSamples->Wait();
  w.logins->close();
  w.loginEventsDone->Wait();

  // The exit timer is armed before the FinishCh wait below, so a subscriber that never finishes
  // cannot hold the process.
  w.oneSec->Stop();
  auto ticker = w.oneSec;
  // Runs whatever happens to the wait: after 4 seconds it logs and ends the process with status 0,
  // unless the process has ended first.
  StartTask("ExitTimer", [ticker, program, version] {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::string names;
    // Joins, separated by blanks, the names DroppedDetails reports, skipping the entry named
    // "ticker": names a and b give "a b".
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
  // The stats queue is closed only after the ticker's finish signal.
  w.stats->close();
  // A dry run has no aggregator sender to wait for; otherwise this blocks until the sender signals
  // done on quitSendAgg.
  if (!a.stats.dryRun) w.quitSendAgg->recv();
  log::Printf("{} version {} exiting main", program, version);
  // The SYN-response queue, present only with SYN tracking, is closed last, after the exit line.
  if (w.synResponses) w.synResponses->close();
}

}  // namespace zq::agents::snifferagent
