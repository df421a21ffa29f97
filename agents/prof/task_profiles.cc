#include "agents/prof/task_profiles.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "agents/prof/profile_builder.h"
#include "agents/prof/stack.h"
#include "core/sync/profiling.h"

namespace zq::agents::prof {
namespace {

namespace profiling = ::zq::core::sync::profiling;

// Sampled waits by stack: count and total delay, already scaled.
struct Contention {
  std::mutex mu;
  std::map<std::vector<uintptr_t>, std::pair<int64_t, int64_t>> byStack;

  void Add(int64_t count, int64_t delay) {
    uintptr_t pcs[kMaxDepth];
    // Skip the hook and the kit's own frame that called it.
    int n = CurrentStack(pcs, kMaxDepth, 2);
    std::vector<uintptr_t> key(pcs, pcs + n);
    std::lock_guard<std::mutex> lock(mu);
    auto& v = byStack[key];
    v.first += count;
    v.second += delay;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    byStack.clear();
  }
};

Contention blocks, locks;
std::atomic<long> blockRate{0}, mutexFraction{0};

uint64_t Random() {
  thread_local std::minstd_rand rng(static_cast<unsigned>(std::random_device{}()));
  return rng();
}

void OnWait(profiling::WaitKind, std::chrono::nanoseconds waited) {
  const long r = blockRate.load(std::memory_order_relaxed);
  if (r <= 0) return;
  const int64_t d = waited.count();
  // A wait of at least the rate is always taken; a shorter one with
  // probability d / rate, and then stands for rate / d waits.
  if (d >= r) {
    blocks.Add(1, d);
  } else if (d > 0 && static_cast<int64_t>(Random() % static_cast<uint64_t>(r)) < d) {
    blocks.Add(r / d, r);
  }
}

void OnLock(std::chrono::nanoseconds waited) {
  const long f = mutexFraction.load(std::memory_order_relaxed);
  if (f <= 0) return;
  // One contention in f is taken and stands for f of them.
  if (Random() % static_cast<uint64_t>(f) == 0) locks.Add(f, waited.count() * f);
}

absl::StatusOr<std::string> WriteContention(Contention& c, int64_t period) {
  ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, period);
  std::lock_guard<std::mutex> lock(c.mu);
  for (const auto& [stack, v] : c.byStack) {
    const int64_t values[] = {v.first, v.second};
    b.AddSample(stack, values);
  }
  return b.Encode();
}

// The stack of every live task, collected by signalling each task's
// thread: the handler stores its own interrupted stack in its slot.
struct StackSlot {
  pid_t tid = 0;
  std::atomic<int> state{0};  // 0 asked, 1 written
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

long SetBlockProfileRate(long rate) {
  long prev = blockRate.exchange(rate);
  profiling::SetWaitHook(rate > 0 ? &OnWait : nullptr);
  if (rate <= 0) blocks.Clear();
  return prev;
}

long SetMutexProfileFraction(long fraction) {
  long prev = mutexFraction.exchange(fraction);
  profiling::SetLockHook(fraction > 0 ? &OnLock : nullptr);
  if (fraction <= 0) locks.Clear();
  return prev;
}

absl::StatusOr<std::string> WriteBlockProfile() { return WriteContention(blocks, blockRate.load()); }
absl::StatusOr<std::string> WriteMutexProfile() { return WriteContention(locks, mutexFraction.load()); }

absl::StatusOr<std::string> WriteTaskStacksProfile() {
  std::lock_guard<std::mutex> guard(stacksMu);
  std::vector<profiling::TaskInfo> tasks = profiling::LiveTasks();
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
  for (const auto& t : tasks) syscall(SYS_tgkill, getpid(), t.tid, sig);
  // A task that has just ended, or cannot take the signal now, is given
  // up after a bounded wait and shown with the stack that started it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < tasks.size(); ++i) all = all && s[i].state.load() == 1;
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
    if (s[i].state.load() == 1) {
      b.AddSample({s[i].pcs, static_cast<size_t>(s[i].depth)}, one, /*leafIsPC=*/true, {{"task", tasks[i].name}});
    } else {
      std::vector<uintptr_t> start;
      for (void* p : tasks[i].startStack) start.push_back(reinterpret_cast<uintptr_t>(p));
      b.AddSample(start, one, false, {{"task", tasks[i].name}, {"stack", "started by"}});
    }
  }
  return b.Encode();
}

absl::StatusOr<std::string> WriteThreadCreateProfile() {
  ProfileBuilder b({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1);
  for (const auto& site : profiling::TaskStarts()) {
    std::vector<uintptr_t> stack;
    for (void* p : site.stack) stack.push_back(reinterpret_cast<uintptr_t>(p));
    const int64_t n[] = {site.count};
    b.AddSample(stack, n);
  }
  return b.Encode();
}

}  // namespace zq::agents::prof
