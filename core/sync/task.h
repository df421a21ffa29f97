// StartTask: start a named task on its own operating-system thread.
//
// Contract:
// - Every task gets its own thread for its whole life, so per-thread state
//   (a joined network namespace, a signal mask, the thread name) stays with
//   the task.
// - The thread is named after the task (cut to the 15 bytes Linux keeps);
//   CurrentTaskName() returns the full name, "main" on the main thread.
// - A fault that escapes the task's function is caught nowhere else: its text
//   and stack go to standard error and the process ends with status 2 through
//   ExitProcess. Tasks that must survive faults run under a fault boundary
//   (CatchFault) or the fault-tolerant runner.
// - The returned Task may be joined; dropping it detaches the thread (most
//   tasks live as long as the process, which ends through ExitProcess).
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace zq::core::sync {

class Task {
 public:
  Task() = default;
  explicit Task(std::thread t) : thread_(std::move(t)) {}
  Task(Task&&) = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (thread_.joinable()) thread_.detach();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~Task() {
    if (thread_.joinable()) thread_.detach();
  }

  bool Joinable() const { return thread_.joinable(); }
  void Join() { thread_.join(); }

 private:
  std::thread thread_;
};

Task StartTask(std::string name, std::function<void()> fn);

const std::string& CurrentTaskName();

// Lets the wake-ups of the calling task wait for their turn on a busy core
// instead of taking it from the task that woke it (Linux's SCHED_BATCH:
// no preemption on wake-up; an idle core still runs the task at once, and
// its share of the processor is unchanged). For tasks that count what
// others hand them and need no promptness beyond their per-second ticks:
// on a busy core each hand-off to such a task otherwise costs the sender
// two task switches or more, and hands the task a batch of one. False,
// with nothing changed, where the system refuses.
bool DeferWakeUps();

// Status a process ends with when a task's fault escaped it.
inline constexpr int kTaskFaultStatus = 2;

}  // namespace zq::core::sync
