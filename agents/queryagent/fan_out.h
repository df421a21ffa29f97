// FanOut: hands every query event to several consumers.
//
// Contract:
// - FanOut(input, capacity, cntBlocking, cntNonBlocking) makes
//   cntBlocking + cntNonBlocking output queues of `capacity` entries,
//   starts the fan task ("FanOut") and returns the outputs in order.
// - For each event, in output order: a blocking send to each of the first
//   cntBlocking outputs, then a non-blocking send to each further output; a
//   full non-blocking output misses that event ("Fanout did not write to
//   channel!" at DEBUG). A blocking output that is full holds the task, and
//   with it the input queue: that is the agent's back-pressure.
// - Every output receives the same shared, immutable event.
// - When the input is closed and drained, every output is closed in order
//   and the task ends. A closed output is skipped, never waited on.
// - The frame passes the query-event queue with its capacity and 1 + 1
//   outputs (2 + 0 with block-fanout): output 0 feeds the query metrics
//   task, output 1 the sampling task.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "agents/proto/query/queue.h"

namespace zq::agents::queryagent {

using proto::query::NewQueryEventQueue;
using proto::query::QueryEventQueue;

std::vector<std::shared_ptr<QueryEventQueue>> FanOut(std::shared_ptr<QueryEventQueue> input, size_t capacity,
                                                     size_t cntBlocking, size_t cntNonBlocking);

// The fan task's body, on the calling task (FanOut runs it on its own).
void RunFanOut(QueryEventQueue& input, const std::vector<std::shared_ptr<QueryEventQueue>>& outputs,
               size_t cntBlocking);

}  // namespace zq::agents::queryagent
