/*
 * Drains the records sent by the metrics agent on a task of their own. Run takes each record from
 * the queue and Apply sends it on by type: sql_mode server variables go to SqlMode, conninfo
 * records go to Conninfo, and the rest only log. SqlMode changes the runtime's ANSI-quotes mode
 * only between its two automatic values. lastSqlModeRead_ is the one piece of state kept from
 * record to record.
 */
#include "agents/proto/mysql/metric_agent_drain.h"

#include "agents/proto/mysql/conninfo_note.h"
#include "agents/proto/mysql/debug.h"
#include "agents/proto/mysql/query_text.h"
#include "core/sync/task.h"
#include "log/log.h"

namespace zq::agents::proto::mysql {

void MetricAgentDrain::SqlMode(const std::string& value) {
  const AnsiQuotesMode mode = runtime_->ansiQuotesMode();
  if (mode != kAnsiQuotesAutoOff && mode != kAnsiQuotesAutoOn) return;
  // The value is wrapped in a SET statement so that getSqlMode reads it the same way it reads a
  // client's statement.
  const std::optional<uint32_t> flags = getSqlMode("set sql_mode='" + value + "'");
  if (!flags) {
    // This warns only when the value before it was read. With bad, bad, good, bad, the first and
    // the last warn.
    if (lastSqlModeRead_) log::Warnln("invalid sql_mode from metrics:", value);
    lastSqlModeRead_ = false;
    return;
  }
  lastSqlModeRead_ = true;
  const bool ansi = (*flags & kAnsiQuotesFlag) != 0;
  if (mode == kAnsiQuotesAutoOff && ansi) {
    runtime_->setAnsiQuotesMode(kAnsiQuotesAutoOn);
    log::Println("changed default ANSI_QUOTES to TRUE");
  } else if (mode == kAnsiQuotesAutoOn && !ansi) {
    runtime_->setAnsiQuotesMode(kAnsiQuotesAutoOff);
    log::Println("changed default ANSI_QUOTES to FALSE");
  }
}

void MetricAgentDrain::Conninfo(const common::MetricAgentData& r) {
  if (r.Name.size() < 7) {
    log::Debugln("MetricAgentConninfoHint: invalid host", r.Name);
    return;
  }
  // A hint about a query still running may carry its watermark: the sync
  // capture delivers it before the connection's next message.
  const bool running = common::DecodeConninfo(r).RunningTime > 0;
  hints_.HintConnection(r.Name, ConninfoNote(r), running);
}

void MetricAgentDrain::Apply(const common::MetricAgentData& r) {
  switch (r.Type) {
    case common::kMetricAgentServerVariable:
      if (r.Name == "sql_mode") {
        SqlMode(r.Value);
      } else {
        Debugf("MetricAgentVariable [{}]=[{}]", r.Name, r.Value);
      }
      return;
    case common::kMetricAgentConninfo:
      // Without a HintConnection callback, conninfo records are dropped without a word.
      if (hints_.HintConnection) Conninfo(r);
      return;
    default:
      Debugf("MetricAgentData Type={} [{}]=[{}]", r.Type, r.Name, r.Value);
  }
}

void MetricAgentDrain::Run(MetricAgentQueue& queue) {
  while (auto r = queue.recv()) Apply(*r);
}

std::shared_ptr<MetricAgentQueue> StartMetricAgentDrain(std::shared_ptr<DecoderRuntime> runtime,
                                                        tcp::stream::ConnectionHints hints) {
  auto queue = std::make_shared<MetricAgentQueue>(kMetricAgentQueueSize);
  // The drain is moved into the lambda, which is mutable because Run changes lastSqlModeRead_. The
  // task and the caller share the queue through the shared_ptr.
  core::sync::StartTask("metricAgentDrain", [queue, drain = MetricAgentDrain(std::move(runtime), std::move(hints))]() mutable {
    drain.Run(*queue);
  });
  return queue;
}

}  // namespace zq::agents::proto::mysql
