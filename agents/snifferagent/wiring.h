// The agent's shared queues and long-running tasks, created in one fixed
// order, and the handles the orderly stop closes again in its own order.
//
// Contract:
// - StartTasks makes every queue and starts every task of the wiring; each
//   task under the fault-tolerant runner (StartRobust) records "Started"
//   under its check-in name, subscribes to the one-second ticker under its
//   own name, and on return unsubscribes and records "Exited". A fault that
//   ends a task records "Error" and then "Exited" (so a task that keeps
//   faulting never looks healthy in the check-ins); the runner then starts
//   it again, and it subscribes again under the same name, which replaces
//   the earlier subscription.
// - Producers block on the metric-sample, connection-event, SYN-response
//   and login queues (back-pressure); fan output 1 and the sample-state
//   queue's producers are the sampling side.
// - In dry-run mode no check-in loop, API-traffic task or aggregator sender
//   runs; a drain reads the metric-sample queue instead.
// - The sibling-agent link runs outside dry-run mode only; the query-tag
//   task runs whenever query tags are on (in dry-run mode it uploads
//   nothing).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/checkin/state.h"
#include "agents/common/reporting/task_report.h"
#include "agents/dbagent/query_tag.h"
#include "agents/dbagent/sample_stats.h"
#include "agents/features/features.h"
#include "agents/options/config_init.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/mysql/sink/login_events.h"
#include "agents/proto/mysql/metric_agent_drain.h"
#include "agents/proto/query/queue.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/queryagent/event_poster.h"
#include "agents/queryagent/samples_digests.h"
#include "agents/queryagent/stats_task.h"
#include "core/aggregator/sender.h"
#include "core/sync/event.h"
#include "core/varadede/ticker.h"
#include "keelhold/keelhold.h"

namespace zq::agents::snifferagent {

inline constexpr size_t kStatsQueueSize = 400;
inline constexpr size_t kConnectionEventQueueSize = 64;
inline constexpr size_t kSynResponseQueueSize = 64;

// The run's shared queues, completion signals and settings: what every
// task of the run is started with, made by the run and, queue by queue,
// by StartTasks.
struct Wiring {
  // The options the run was configured with.
  const options::AgentConfig* config = nullptr;
  // The fault-tolerant runner's options every task under StartRobust gets.
  keelhold::RunOptions runner;
  // Whether the SYN-response queue and its statistics task exist.
  bool trackSynResponses = true;
  std::shared_ptr<core::varadede::Ticker> oneSec;
  // The run's sniffers.
  std::shared_ptr<proto::tcp::sniffer::CaptureGroup> capture;
  // Every connection decoder sends its query events on it.
  std::shared_ptr<proto::query::QueryEventQueue> queryEvents;
  std::vector<std::shared_ptr<proto::query::QueryEventQueue>> fan;
  std::shared_ptr<queryagent::StatsQueue> stats;
  std::shared_ptr<queryagent::SampleStateQueue> droppedSamples;
  std::shared_ptr<dbagent::QuerySampleQueue> samples;  // null when sampling is off
  std::shared_ptr<dbagent::QueryTagQueue> queryTags;   // null without query tags
  // The decoder's queue of the sibling agent's records (made at process
  // start with its drain task); null: the link drops what it reads.
  std::shared_ptr<proto::mysql::MetricAgentQueue> metricAgentQueue;
  std::shared_ptr<proto::tcp::sniffer::ConnectionEventQueue> connectionEvents;
  std::shared_ptr<proto::tcp::sniffer::SynLatencyQueue> synResponses;  // null without SYN tracking
  // Made before the decoders, which put refused logins on it.
  std::shared_ptr<proto::mysql::LoginFailureQueue> logins;
  // The decoders' run-time values (digest level, tag policy).
  std::shared_ptr<proto::mysql::DecoderRuntime> decoderRuntime;
  // Posts the metrics tasks' events (null in a dry run).
  std::shared_ptr<queryagent::EventPoster> eventPoster;
  // The features "Query Metrics" and "Query Samples" (initFeatures).
  std::shared_ptr<features::Feature> queryMetrics;
  std::shared_ptr<features::Feature> querySamples;
  std::shared_ptr<core::sync::Event> quitSampleStats = std::make_shared<core::sync::Event>();
  std::shared_ptr<core::sync::Event> loginEventsDone = std::make_shared<core::sync::Event>();
  std::shared_ptr<core::sync::Event> watchdogQuit = std::make_shared<core::sync::Event>();
  // Set by the reader of the query-sample queue when it has ended; null
  // when there is none.
  std::shared_ptr<core::sync::Event> quitSendSamples;
  // The sibling link's exit request (null in dry-run mode).
  std::shared_ptr<core::sync::Event> connectMetricsExitRequest;
  std::shared_ptr<core::aggregator::DoneChan> quitSendAgg = std::make_shared<core::aggregator::DoneChan>(1);

  // Runs fn on a new task under the fault-tolerant runner with the run's
  // runner options. Returns at once.
  void StartRobust(const std::string& name, std::function<void()> fn) const;
};

// A task's tick subscription, made when the task is started rather than
// when it first runs: the orderly stop waits for every subscriber, so a
// task still starting on a loaded machine is waited for too, and tells its
// last sample before the metric-sample queue closes. A run again after a
// fault subscribes anew under the same name.
class TaskSubscription {
 public:
  TaskSubscription(std::shared_ptr<core::varadede::Ticker> ticker, std::string name);
  // The first call hands over the subscription made at construction.
  std::shared_ptr<core::varadede::Subscriber> Take();

 private:
  const std::shared_ptr<core::varadede::Ticker> ticker_;
  const std::string name_;
  std::mutex mu_;
  std::shared_ptr<core::varadede::Subscriber> first_;  // guarded by mu_
};

// The wrapper of a task with a check-in name and a tick subscription:
// "Started" through a new check-in handle, the body with the handle and
// the subscription, then the unsubscription. The handle records the way
// out: "Exited" after a normal return, "Error" and then "Exited" when a
// fault ends the body (the fault goes on to the runner).
using CheckedInBody = std::function<void(const std::shared_ptr<checkin::State>& state,
                                         const std::shared_ptr<core::varadede::Subscriber>& sub)>;
void CheckedIn(TaskSubscription& subs, const std::string& name, const CheckedInBody& body);

// A check-in handle as the reporting helpers' TaskReport.
reporting::TaskReport ReportOf(const std::shared_ptr<checkin::State>& state);

// Registers "Query Metrics" and "Query Samples" in the wiring, sets their
// first states and, given the wiring's ticker and a web API, starts the
// feature loop.
void initFeatures(const options::AgentConfig& a, Wiring& w);

// The sampling task's settings and filters from the options.
dbagent::SampleSettings SampleSettingsOf(const options::AgentConfig& a);

// Makes every queue and starts every task of the run, each before the
// tasks that read from it, as a list of named starts (task_starts.cc);
// the wiring's config, runner, ticker, capture group, query-event, login
// and decoder queues must be set.
void StartTasks(Wiring& w);

// The orderly stop after the last capture loop returned; returns once the
// aggregator sender has flushed (or the exit timer ends the process).
void OrderlyStop(Wiring& w);

}  // namespace zq::agents::snifferagent
