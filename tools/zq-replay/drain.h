// Reading the query-event queue the way a batch consumer does.
//
// Contract: Drain calls `fn` for every event, in queue order, until the
// queue is closed and empty; each event is let go right after its call, so
// it goes back to its pool while the rest of the batch is handled. It takes
// what is queued in batches (one lock per batch, not per event). After
// it has caught up with the producer it pauses briefly before waiting
// again, so that events arrive in batches: a consumer that waits for every
// single event costs the producer a thread wake-up per event, which on a
// shared core costs more than decoding the event did.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "agents/proto/query/queue.h"

namespace zq::tools::replay {

template <class Fn>
void Drain(agents::proto::query::QueryEventQueue& q, Fn&& fn) {
  // "Caught up": fewer than a few of the decoder's hand-offs (it sends its
  // events 64 at a time); a wake-up per hand-off would be one per 64
  // events again.
  constexpr size_t kSmallBatch = 256;
  // Taken under one lock at most: enough to make the lock's cost vanish,
  // few enough that senders of other threads do not wait long for it.
  constexpr size_t kMostAtOnce = 128;
  std::vector<agents::proto::query::QueryEventPtr> batch;
  batch.reserve(kMostAtOnce);
  while (q.recv_many(batch, kMostAtOnce) > 0) {
    size_t n = 0;
    do {
      for (auto& ev : batch) {
        fn(*ev);
        ev.reset();
      }
      n += batch.size();
      batch.clear();
    } while (q.try_recv_many(batch, kMostAtOnce) > 0);
    if (n < kSmallBatch && !q.closed()) std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
}

}  // namespace zq::tools::replay
