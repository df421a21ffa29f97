// The process-wide query-event queue between the decoders and the
// statistics fan-out.
//
// Contract: decoders send with the blocking Chan::send, so a full queue
// stops the connection's task (in sync capture mode, the capture itself):
// that is the agent's back-pressure, events are never dropped here. The
// frame makes the queue and closes it when the last capture loop ends.
#pragma once

#include <cstddef>
#include <memory>

#include "agents/proto/query/query_event.h"
#include "core/sync/chan.h"

namespace zq::agents::proto::query {

inline constexpr size_t kQueryEventQueueSize = 1024;

using QueryEventQueue = core::sync::Chan<QueryEventPtr>;

inline std::shared_ptr<QueryEventQueue> NewQueryEventQueue(size_t capacity = kQueryEventQueueSize) {
  return std::make_shared<QueryEventQueue>(capacity);
}

}  // namespace zq::agents::proto::query
