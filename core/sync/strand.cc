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
      // What the runs hand off in batches (the decoders' events) goes out
      // before the thread waits for the next run.
      HandOffScope handOffs;
      for (;;) {
        std::optional<std::shared_ptr<Runnable>> r = ready->try_recv();
        if (!r) {
          FlushHandOffs();
          if (!(r = ready->recv())) break;
        }
        (*r)->Run();
      }
    }));
  }
}

StrandPool::~StrandPool() {
  ready_->close();
  for (Task& t : tasks_) t.Join();
}

void StrandPool::Post(std::shared_ptr<Runnable> r) { ready_->send(std::move(r)); }

}  // namespace zq::core::sync
