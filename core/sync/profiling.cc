/*
 * Keeps the installed hooks and two registries, live tasks by thread id and start counts by
 * starting stack, behind one mutex; each reader copies out a snapshot under that lock.
 */
#include "core/sync/profiling.h"

#include <execinfo.h>

#include <map>

namespace zq::core::sync::profiling {

namespace detail {
std::atomic<WaitHook> waitHook{nullptr};
std::atomic<LockHook> lockHook{nullptr};
}  // namespace detail

void SetWaitHook(WaitHook hook) { detail::waitHook.store(hook); }
void SetLockHook(LockHook hook) { detail::lockHook.store(hook); }

namespace {

std::mutex tasksMu;
// Heap-allocated and never destroyed, so the map is still usable during static destruction at
// exit.
std::map<pid_t, TaskInfo>& Live() {
  static auto* m = new std::map<pid_t, TaskInfo>();
  return *m;
}
std::map<std::vector<void*>, int64_t>& Starts() {
  static auto* m = new std::map<std::vector<void*>, int64_t>();
  return *m;
}

}  // namespace

std::vector<void*> CaptureStartStack() {
  void* pcs[32];
  // Keeps at most 30 frames; with two or fewer frames the returned stack is empty.
  int n = backtrace(pcs, 32);
  // Frame 0 is this function, frame 1 StartTask's own.
  return n > 2 ? std::vector<void*>(pcs + 2, pcs + n) : std::vector<void*>();
}

void RecordStart(const std::vector<void*>& stack) {
  std::lock_guard<std::mutex> lock(tasksMu);
  // operator[] inserts a zero count for a stack not seen before, so its first start counts as 1.
  ++Starts()[stack];
}

void AddLiveTask(const std::string& name, pid_t tid, std::vector<void*> stack) {
  std::lock_guard<std::mutex> lock(tasksMu);
  Live()[tid] = TaskInfo{name, tid, std::move(stack)};
}

void RemoveLiveTask(pid_t tid) {
  std::lock_guard<std::mutex> lock(tasksMu);
  Live().erase(tid);
}

std::vector<TaskInfo> LiveTasks() {
  std::lock_guard<std::mutex> lock(tasksMu);
  std::vector<TaskInfo> out;
  for (const auto& [tid, t] : Live()) out.push_back(t);
  return out;
}

std::vector<StartSite> TaskStarts() {
  std::lock_guard<std::mutex> lock(tasksMu);
  std::vector<StartSite> out;
  for (const auto& [stack, n] : Starts()) out.push_back(StartSite{stack, n});
  return out;
}

}  // namespace zq::core::sync::profiling
