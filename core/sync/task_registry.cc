#include "core/sync/task_registry.h"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace zq::core::sync {
namespace {

constexpr int kMaxCreatorDepth = 32;

// Plain std::mutex: the kit's Mutex would report its own contention here.
std::mutex registryMu;

struct Registry {
  uint64_t nextId = 1;
  std::map<uint64_t, RunningTask> running;  // by start order
  std::map<std::pair<std::vector<uintptr_t>, std::string>, int64_t> starts;
  int64_t otherStarts = 0;
};

// Never destroyed: tasks may still end while the process exits.
Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::vector<RunningTask> RunningTasks() {
  std::vector<RunningTask> out;
  out.push_back(RunningTask{"main", getpid(), {}});
  std::lock_guard<std::mutex> lock(registryMu);
  for (const auto& [id, t] : TheRegistry().running) out.push_back(t);
  return out;
}

std::vector<TaskStartCount> TaskStarts() {
  std::vector<TaskStartCount> out;
  std::lock_guard<std::mutex> lock(registryMu);
  const Registry& r = TheRegistry();
  for (const auto& [key, n] : r.starts) out.push_back(TaskStartCount{key.first, key.second, n});
  if (r.otherStarts > 0) out.push_back(TaskStartCount{{}, "other", r.otherStarts});
  return out;
}

namespace detail {

// Leaves out its own frames (and any a sanitizer's unwinder adds): the
// stack starts at the return into StartTask.
[[gnu::noinline]] std::vector<uintptr_t> CreatingStack() {
  void* frames[kMaxCreatorDepth + 4];
  const int n = backtrace(frames, kMaxCreatorDepth + 4);
  const void* caller = __builtin_return_address(0);
  int first = 0;
  while (first < n && first < 4 && frames[first] != caller) ++first;
  if (first == n || first == 4) first = 0;  // not found: keep them all
  std::vector<uintptr_t> out;
  for (int i = first; i < n && i < first + kMaxCreatorDepth; ++i) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  return out;
}

void CountTaskStart(const std::vector<uintptr_t>& creator, const std::string& name) {
  std::lock_guard<std::mutex> lock(registryMu);
  Registry& r = TheRegistry();
  auto key = std::make_pair(creator, name);
  auto it = r.starts.find(key);
  if (it != r.starts.end()) {
    ++it->second;
  } else if (r.starts.size() < kMaxTaskStartKinds) {
    r.starts.emplace(std::move(key), 1);
  } else {
    ++r.otherStarts;
  }
}

uint64_t RegisterTask(const std::string& name, const std::vector<uintptr_t>& creator) {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  std::lock_guard<std::mutex> lock(registryMu);
  Registry& r = TheRegistry();
  const uint64_t id = r.nextId++;
  r.running.emplace(id, RunningTask{name, tid, creator});
  return id;
}

void UnregisterTask(uint64_t id) {
  std::lock_guard<std::mutex> lock(registryMu);
  TheRegistry().running.erase(id);
}

}  // namespace detail
}  // namespace zq::core::sync
