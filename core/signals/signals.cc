#include "core/signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>

#include "core/sync/chan.h"
#include "core/sync/process.h"
#include "core/sync/task.h"
#include "process/fault.h"

namespace zq::core::signals {

namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<sync::Chan<int>> queue;  // guarded by mu (creation and feeding)
};

// Never destroyed: the signal threads use it until the process ends.
State& Shared() {
  static State* s = new State;
  return *s;
}

void Offer(int sig) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mu);
  s.queue->try_send(sig);  // dropped while the slot is taken
}

}  // namespace

void HandleStandardSignals(std::function<void(int)> handler) {
  State& s = Shared();
  std::shared_ptr<sync::Chan<int>> queue;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.queue) {
      lock.unlock();
      throw process::Fault("HandleStandardSignals called twice");
    }
    s.queue = std::make_shared<sync::Chan<int>>(1);
    queue = s.queue;
    // The waiting thread inherits this mask; sigwait needs the signals
    // blocked to take them.
    sigset_t set = sync::StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    sync::StartTask("signal-wait", [set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) Offer(sig);
      }
    });
  }
  for (;;) {
    if (std::optional<int> sig = queue->recv()) handler(*sig);
  }
}

bool SelfInterrupt() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.queue != nullptr && s.queue->try_send(SIGINT);
}

}  // namespace zq::core::signals
