// Reading the query-event queue the way a batch consumer does.
//
// Contract: Drain calls `fn` for every event until the queue is closed and
// empty. After it has caught up with the producer it pauses briefly before
// waiting again, so that events arrive in batches: a consumer that waits
// for every single event costs the producer a thread wake-up per event,
// which on a shared core costs more than decoding the event did.
#pragma once

#include <chrono>
#include <thread>

#include "agents/proto/query/queue.h"

namespace zq::tools::replay {

template <class Fn>
void Drain(agents::proto::query::QueryEventQueue& q, Fn&& fn) {
  constexpr size_t kSmallBatch = 64;
  while (auto first = q.recv()) {
    fn(**first);
    size_t n = 1;
    while (auto ev = q.try_recv()) {
      fn(**ev);
      ++n;
    }
    if (n < kSmallBatch && !q.closed()) std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
}

}  // namespace zq::tools::replay
