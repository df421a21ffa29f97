/*
 * Runs the link to the sibling metrics agent over a Unix socket. ConnectToMetrics builds the list
 * of per-connection handlers, hands it to ConnectAgents with dial options, and blocks until the
 * link ends. forwardSamples takes samples off a channel and writes each one as a stream record.
 * collectServerVars reads records and passes those of non-zero type to the decoder queue. Each
 * handler waits with Select on its channel and on the connection's restart signal, and its return
 * code tells the link whether to redial or stop. Both handlers hold the check-in table by
 * reference, so the table must outlive the link.
 */
#include "agents/queryagent/connect_metrics.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "agents/common/gob/record_reader.h"
#include "agents/common/gob/sample_writer.h"
#include "core/sync/select.h"
#include "log/log.h"

namespace zq::agents::queryagent {

namespace sync = ::zq::core::sync;
using common::CommFunc;
using common::CommFuncExitcode;
using common::MulticloseSignal;
using common::UnixConn;

std::string MetricsSocketPath(const MetricsLinkSettings& s) {
  // Example: runDir "/run", name "m" and hostId 42 give "/run/m_42/ipc"; the host id is written in
  // plain decimal with no padding.
  return s.runDir + "/" + s.metricsAgentName + "_" + std::to_string(s.hostId) + "/ipc";
}

CommFunc forwardSamples(std::shared_ptr<QuerySampleQueue> samples, checkin::Table& table) {
  return [samples, &table](UnixConn& conn, const MulticloseSignal& restart) -> CommFuncExitcode {
    // The check-in entry is opened again on every connection, and the ExitGuard marks it exited
    // however the closure returns.
    auto state = table.StartWithTimeout("forwardSamples", std::chrono::nanoseconds(0));
    const checkin::ExitGuard exit(state);
    // An empty warning means no record has moved yet on this connection; the first Ok replaces it.
    state->Warn("");
    common::gob::QuerySampleWriter writer(conn);
    for (;;) {
      std::optional<api_client::QuerySample> sample;
      bool closed = false, stopped = false;
      // An empty optional from Recv means the sample queue was closed; a restart means this
      // connection is going away.
      sync::Select()
          .Recv(*samples,
                [&](std::optional<api_client::QuerySample> s) {
                  if (s) {
                    sample = std::move(s);
                  } else {
                    closed = true;
                  }
                })
          .On(restart.Ch(), [&] { stopped = true; })
          .Wait();
      // A restart asks for a redial, while a closed sample queue stops the whole link, which lets
      // ConnectToMetrics return.
      if (stopped) return common::kCommRedial;
      if (closed) return common::kCommStop;
      // Neither flag is set here, so sample holds a value. A failed write loses this sample,
      // because it has already left the queue.
      if (absl::Status s = writer.Write(*sample); !s.ok()) {
        state->Error(s);
        log::Warnln("error encoding sample:", std::string(s.message()));
        return common::kCommRedial;
      }
      state->Ok();
    }
  };
}

CommFunc collectServerVars(std::shared_ptr<proto::mysql::MetricAgentQueue> queue, checkin::Table& table) {
  return [queue, &table](UnixConn& conn, const MulticloseSignal& restart) -> CommFuncExitcode {
    auto state = table.StartWithTimeout("collectServerVars", std::chrono::nanoseconds(0));
    const checkin::ExitGuard exit(state);
    state->Warn("");
    common::gob::MetricAgentDataReader reader(conn);
    for (;;) {
      common::MetricAgentData record;
      // Any read error redials, including the end of the stream, so a peer that hangs up is dialed
      // again.
      if (absl::Status s = reader.Read(record); !s.ok()) {
        state->Error(s);
        log::Warnln("error reading server vars:", std::string(s.message()));
        return common::kCommRedial;
      }
      // Records of type 0 are read and dropped. With a null queue every record is dropped but
      // still counted as Ok.
      if (record.Type != 0 && queue) {
        // Back-pressure to the sibling agent while the decoder is behind,
        // but a dropped connection ends the wait.
        bool stopped = false;
        // The send's result is ignored; the restart branch only exists so that a full queue cannot
        // hold up a dropped connection.
        sync::Select()
            .Send(*queue, std::move(record), [](bool) {})
            .On(restart.Ch(), [&] { stopped = true; })
            .Wait();
        if (stopped) return common::kCommRedial;
      }
      state->Ok();
    }
  };
}

void ConnectToMetrics(const ConnectToMetricsIO& io, const MetricsLinkSettings& settings) {
  // The handlers and the Checkin callback capture this reference; it stays valid because this
  // function blocks until the link ends.
  checkin::Table& table = io.table != nullptr ? *io.table : checkin::Default();
  std::vector<CommFunc> handlers;
  handlers.push_back(collectServerVars(io.metricAgentQueue, table));
  // Without a sample queue only collectServerVars runs, so no closed queue can end the link.
  if (io.samples) handlers.push_back(forwardSamples(io.samples, table));

  common::LinkOptions options;
  options.Path = MetricsSocketPath(settings);
  options.CheckinName = "connectToMetrics";
  options.Mode = common::LinkMode::kDial;
  options.Starter = io.starter;
  options.Checkin = [&table](const std::string& task, const std::string& status) { table.Update(task, status, ""); };
  options.Clock = io.clock;
  // When the caller gives no event, a private one is made here that nothing else holds.
  auto exitRequest = io.exitRequest ? io.exitRequest : std::make_shared<sync::Event>();
  auto done = common::ConnectAgents(std::move(options), exitRequest, std::move(handlers));
  done->Wait();
  // Fired only after the link has fully ended, whichever way it ended.
  if (io.quitSendSamples) io.quitSendSamples->Fire();
}

}  // namespace zq::agents::queryagent
