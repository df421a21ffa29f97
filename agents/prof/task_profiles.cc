#include "agents/prof/task_profiles.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/prof/profile_builder.h"
#include "agents/prof/stack.h"
#include "core/sync/task_registry.h"

namespace zq::agents::prof {
namespace {

// The stack of every running task (the kit's registry), collected by
// signalling each task's thread: the handler stores its own interrupted
// stack in its slot.
struct StackSlot {
  pid_t tid = 0;
  std::atomic<int> state{0};  // 0 asked, 1 written, 2 thread gone
  int depth = 0;
  uintptr_t pcs[kMaxDepth];
};
// Static, so that a signal arriving late writes into memory that stays.
constexpr size_t kMaxTasks = 1024;
StackSlot slotStore[kMaxTasks];
std::atomic<StackSlot*> slots{nullptr};
std::atomic<size_t> slotCount{0};

void OnStackRequest(int, siginfo_t*, void* uc) {
  StackSlot* s = slots.load();
  const size_t n = slotCount.load();
  if (s == nullptr) return;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  for (size_t i = 0; i < n; ++i) {
    if (s[i].tid == self && s[i].state.load() == 0) {
      s[i].depth = SignalStack(uc, s[i].pcs, kMaxDepth);
      s[i].state.store(1);
      return;
    }
  }
}

std::mutex stacksMu;  // one collection at a time

}  // namespace

absl::StatusOr<std::string> WriteTaskStacksProfile() {
  std::lock_guard<std::mutex> guard(stacksMu);
  std::vector<core::sync::RunningTask> tasks = core::sync::RunningTasks();
  if (tasks.size() > kMaxTasks) tasks.resize(kMaxTasks);
  StackSlot* s = slotStore;
  for (size_t i = 0; i < tasks.size(); ++i) {
    s[i].tid = tasks[i].tid;
    s[i].depth = 0;
    s[i].state.store(0);
  }
  const int sig = SIGRTMIN + 3;
  struct sigaction sa {}, previous {};
  sa.sa_sigaction = OnStackRequest;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  slots.store(s);
  slotCount.store(tasks.size());
  if (sigaction(sig, &sa, &previous) != 0) {
    slots.store(nullptr);
    return absl::InternalError("sigaction failed");
  }
  // A task that ended since the list was taken is left out; one that
  // cannot take the signal now is given up after a bounded wait and shown
  // without a stack.
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (syscall(SYS_tgkill, getpid(), tasks[i].tid, sig) != 0) s[i].state.store(2);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < tasks.size(); ++i) all = all && s[i].state.load() != 0;
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A signal still on its way must not find the default action (which
  // ends the process): it is ignored from now on unless someone else had
  // a handler.
  struct sigaction back = previous;
  if (back.sa_handler == SIG_DFL && !(back.sa_flags & SA_SIGINFO)) back.sa_handler = SIG_IGN;
  slots.store(nullptr);
  slotCount.store(0);
  sigaction(sig, &back, nullptr);
  ProfileBuilder b({{"goroutine", "count"}}, {"goroutine", "count"}, 1);
  for (size_t i = 0; i < tasks.size(); ++i) {
    const int64_t one[] = {1};
    const int state = s[i].state.load();
    if (state == 2) continue;
    if (state == 1) {
      b.AddSample({s[i].pcs, static_cast<size_t>(s[i].depth)}, one, /*leafIsPC=*/true, {{"task", tasks[i].name}});
    } else {
      b.AddSample({}, one, false, {{"task", tasks[i].name}, {"stack", "unavailable"}});
    }
  }
  return b.Encode();
}

absl::StatusOr<std::string> WriteThreadCreateProfile() {
  ProfileBuilder b({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1);
  for (const auto& start : core::sync::TaskStarts()) {
    const int64_t n[] = {start.count};
    b.AddSample(start.creator, n, /*leafIsPC=*/false, {{"task", start.name}});
  }
  return b.Encode();
}

}  // namespace zq::agents::prof
