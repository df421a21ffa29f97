// ConnectToMetrics: the link to the sibling metrics agent as this agent
// runs it. Query samples go out (forwardSamples); server variables and
// connection hints come back for the MySQL decoder (collectServerVars).
//
// Contract:
// - The socket is <run-dir>/<metrics-agent-name>_<host id>/ipc. The link
//   dials it, redials after every failure and runs the handlers on each
//   connection: collectServerVars always, forwardSamples when there is a
//   query-sample queue.
// - ConnectToMetrics blocks until the link has ended, then fires
//   quitSendSamples. The link ends when the exit request fires or when the
//   query-sample queue is closed (forwardSamples then answers kCommStop).
// - forwardSamples writes each sample as one record of the stream; a write
//   failure loses that sample, warns "error encoding sample:" and redials.
// - collectServerVars hands every record whose Type is not 0 to the
//   decoder's queue, waiting while it is full, but never past the
//   connection's restart signal (so a stop is never held up by a stalled
//   decoder). A read failure, the end of the stream included, warns "error
//   reading server vars:" and redials.
// - Each handler keeps a check-in state of its name: "Warn" while it has
//   not yet moved a record on this connection, "OK" after each record,
//   "Error" on a failure, "Exited" when it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/common/link/connect_agents.h"
#include "agents/proto/mysql/metric_agent_drain.h"
#include "api-client/records.h"
#include "core/sync/chan.h"
#include "core/sync/event.h"

namespace zq::agents::queryagent {

using QuerySampleQueue = core::sync::Chan<api_client::QuerySample>;

struct MetricsLinkSettings {
  std::string runDir = "/var/run/orvelle";           // run-dir
  std::string metricsAgentName = "zq-mysql-metrics";  // metrics-agent-name
  uint64_t hostId = 0;                                // host-id
};

struct ConnectToMetricsIO {
  std::shared_ptr<QuerySampleQueue> samples;  // null when sampling is off
  std::shared_ptr<core::sync::Event> quitSendSamples;
  std::shared_ptr<proto::mysql::MetricAgentQueue> metricAgentQueue;  // may be null
  // Made and kept by the caller; firing it stops the link.
  std::shared_ptr<core::sync::Event> exitRequest;
  checkin::Table* table = nullptr;           // the process check-in table when null
  core::sync::Clock* clock = nullptr;        // the link's redial clock; the process clock when null
  common::TaskStarter starter;               // the link's default starter when empty
};

std::string MetricsSocketPath(const MetricsLinkSettings& settings);

void ConnectToMetrics(const ConnectToMetricsIO& io, const MetricsLinkSettings& settings);

common::CommFunc forwardSamples(std::shared_ptr<QuerySampleQueue> samples, checkin::Table& table);
common::CommFunc collectServerVars(std::shared_ptr<proto::mysql::MetricAgentQueue> queue, checkin::Table& table);

}  // namespace zq::agents::queryagent
