// The decoder's drain task of MetricAgentQueue: the records the sibling
// metrics agent sends over the link.
//
// - Type 1 "sql_mode": in the automatic ANSI-quotes modes, the server's
//   global sql_mode decides whether connections cleared from now on digest
//   double-quoted words as names. An unreadable value is warned about once
//   per run of unreadable values.
// - Type 1, other names, and unknown types: debug lines only.
// - Type 2: a connection hint, handed to the capture side as a note for
//   the connection of its endpoint (conninfo_note.h); urgent when a query
//   is running. An endpoint shorter than 7 characters is dropped.
//
// The queue (kMetricAgentQueueSize records) is made at process start with
// the task; the link's record handler fills it and nothing closes it (a
// closed queue ends the task, for tests). The task is the only writer of
// the ANSI-quotes mode after start.
#pragma once

#include <memory>

#include "agents/common/metric_agent_data.h"
#include "agents/proto/mysql/decoder_settings.h"
#include "agents/proto/tcp/stream/connection_hints.h"
#include "core/sync/chan.h"

namespace zq::agents::proto::mysql {

using MetricAgentQueue = core::sync::Chan<common::MetricAgentData>;
inline constexpr size_t kMetricAgentQueueSize = 512;

class MetricAgentDrain {
 public:
  MetricAgentDrain(std::shared_ptr<DecoderRuntime> runtime, tcp::stream::ConnectionHints hints)
      : runtime_(std::move(runtime)), hints_(std::move(hints)) {}

  // One record.
  void Apply(const common::MetricAgentData& record);
  // Every record of the queue, until it is closed.
  void Run(MetricAgentQueue& queue);

 private:
  void SqlMode(const std::string& value);
  void Conninfo(const common::MetricAgentData& record);

  std::shared_ptr<DecoderRuntime> runtime_;
  tcp::stream::ConnectionHints hints_;
  bool lastSqlModeRead_ = true;  // nothing read yet counts as read
};

// Makes the queue and starts the drain task on it.
std::shared_ptr<MetricAgentQueue> StartMetricAgentDrain(std::shared_ptr<DecoderRuntime> runtime,
                                                        tcp::stream::ConnectionHints hints);

}  // namespace zq::agents::proto::mysql
