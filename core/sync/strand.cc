#include "core/sync/strand.h"

#include <limits>

#include "core/sync/hand_off.h"

namespace zq::core::sync {

StrandPool::StrandPool(size_t threads, const std::string& name)
    // Each strand is queued at most once at a time, so the run queue is
    // bounded by the number of strands; it never refuses a run.
    : ready_(std::make_shared<Chan<std::shared_ptr<Runnable>>>(std::numeric_limits<size_t>::max())) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) {
    auto ready = ready_;
    tasks_.push_back(StartTask(name + "-" + std::to_string(i), [ready] {
      // Runs may hold back what they hand off (the decoders' events); each
      // sends it before it ends (see Strand::Run).
      HandOffScope handOffs;
      while (std::optional<std::shared_ptr<Runnable>> r = ready->recv()) (*r)->Run();
    }));
  }
}

StrandPool::~StrandPool() {
  ready_->close();
  for (Task& t : tasks_) t.Join();
}

void StrandPool::Post(std::shared_ptr<Runnable> r) { ready_->send(std::move(r)); }

}  // namespace zq::core::sync
