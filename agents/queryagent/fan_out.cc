#include "agents/queryagent/fan_out.h"

#include <chrono>
#include <thread>
#include <utility>

#include "core/sync/task.h"
#include "log/log.h"

namespace zq::agents::queryagent {

namespace {

// Events moved per hand-off. The events already queued go on to every
// output under one lock of each queue, with one wake-up of its reader,
// instead of one lock and one wake-up per event and output.
constexpr size_t kFanBatch = 128;

// When a wake-up finds fewer events than a batch, the fan task lets more
// gather for this long before handing on what it has. Under a steady live
// load (events one by one, a few each millisecond) this turns a wake-up of
// the fan task, of both readers and of the tasks behind them per event
// into one per gathering; the metrics are per second, the delay is not
// seen in them.
constexpr auto kGather = std::chrono::milliseconds(5);

}  // namespace

void RunFanOut(QueryEventQueue& input, const std::vector<std::shared_ptr<QueryEventQueue>>& outputs,
               size_t cntBlocking) {
  std::vector<proto::query::QueryEventPtr> batch, copy;
  batch.reserve(kFanBatch);
  copy.reserve(kFanBatch);
  while (input.recv_many(batch, kFanBatch) > 0) {
    if (batch.size() < kFanBatch && !input.closed()) {
      std::this_thread::sleep_for(kGather);
      input.try_recv_many(batch, kFanBatch - batch.size());
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
      // The last output takes the batch itself: a copy of each event's
      // pointer (an atomic increment, and a decrement when the copy goes)
      // is needed only for the outputs before it.
      const bool last = i + 1 == outputs.size();
      std::vector<proto::query::QueryEventPtr>& items = last ? batch : copy;
      if (!last) copy.assign(batch.begin(), batch.end());
      if (i < cntBlocking) {
        outputs[i]->send_many(items);
      } else {
        for (size_t missed = items.size() - outputs[i]->try_send_many(items); missed > 0; --missed) {
          log::Debugln("Fanout did not write to channel!");
        }
      }
      copy.clear();
    }
    batch.clear();
  }
  for (const auto& out : outputs) out->close();
}

std::vector<std::shared_ptr<QueryEventQueue>> FanOut(std::shared_ptr<QueryEventQueue> input, size_t capacity,
                                                     size_t cntBlocking, size_t cntNonBlocking) {
  std::vector<std::shared_ptr<QueryEventQueue>> outputs;
  for (size_t i = 0; i < cntBlocking + cntNonBlocking; ++i) outputs.push_back(proto::query::NewQueryEventQueue(capacity));
  core::sync::StartTask("FanOut", [input = std::move(input), outputs, cntBlocking] {
    RunFanOut(*input, outputs, cntBlocking);
  });
  return outputs;
}

}  // namespace zq::agents::queryagent
