// The registry of tasks: every task started by StartTask is listed with its
// name, its thread and the stack that started it while it runs, and the
// stacks that started tasks are counted for the life of the process. The
// profiler reads it for the profiles of task stacks and of task creation.
//
// Contract:
// - RunningTasks() lists the main thread first (named "main", no creating
//   stack), then the running tasks in the order they started. A task is
//   listed from just before its function runs until just after it returns.
// - TaskStarts() counts every StartTask so far by creating stack and task
//   name; at most kMaxTaskStartKinds distinct ones are kept, later new ones
//   are counted together under an empty stack and the name "other".
// - Creating stacks are return addresses, innermost (StartTask) first.
// - Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq::core::sync {

struct RunningTask {
  std::string name;
  pid_t tid = 0;
  std::vector<uintptr_t> creator;
};

struct TaskStartCount {
  std::vector<uintptr_t> creator;
  std::string name;
  int64_t count = 0;
};

inline constexpr size_t kMaxTaskStartKinds = 4096;

std::vector<RunningTask> RunningTasks();
std::vector<TaskStartCount> TaskStarts();

namespace detail {

// StartTask's side of the registry.
std::vector<uintptr_t> CreatingStack();
void CountTaskStart(const std::vector<uintptr_t>& creator, const std::string& name);
uint64_t RegisterTask(const std::string& name, const std::vector<uintptr_t>& creator);
void UnregisterTask(uint64_t id);

}  // namespace detail
}  // namespace zq::core::sync
