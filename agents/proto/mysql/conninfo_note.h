// A connection hint of the sibling metrics agent as the note the capture
// side keeps for that connection: delivered to a handler made by
// MySQLHandlerFactory, it reaches the connection state's OnConninfo on the
// task that owns the connection. Other handlers leave it alone.
#pragma once

#include "agents/common/metric_agent_data.h"
#include "agents/proto/tcp/stream/connection_note.h"

namespace zq::agents::proto::mysql {

tcp::stream::ConnectionNotePtr ConninfoNote(common::MetricAgentData hint);

}  // namespace zq::agents::proto::mysql
