#include "agents/queryagent/fan_out.h"

#include <utility>

#include "core/sync/task.h"
#include "log/log.h"

namespace zq::agents::queryagent {

void RunFanOut(QueryEventQueue& input, const std::vector<std::shared_ptr<QueryEventQueue>>& outputs,
               size_t cntBlocking) {
  while (auto ev = input.recv()) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (i < cntBlocking) {
        outputs[i]->send(*ev);
      } else if (!outputs[i]->try_send(*ev)) {
        log::Debugln("Fanout did not write to channel!");
      }
    }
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
