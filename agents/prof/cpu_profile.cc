/*
 * Samples processor stacks through SIGPROF at kCpuHz into a StackTable, then encodes them as a
 * profile. controlMu guards the owned table, the saved SIGPROF disposition and the start time. The
 * handler touches only liveTable and inHandler, both atomics. Start must come before Stop, and a
 * second Start fails until Stop has run.
 */
#include "agents/prof/cpu_profile.h"

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "agents/prof/profile_builder.h"
#include "agents/prof/stack_table.h"

namespace zq::agents::prof {
namespace {

std::mutex controlMu;  // serialises Start and Stop
std::atomic<StackTable*> liveTable{nullptr};
// Counts handlers currently running, so Stop can wait for them before it frees the table.
std::atomic<int> inHandler{0};
StackTable* ownedTable = nullptr;  // guarded by controlMu
struct sigaction previous;         // guarded by controlMu
std::chrono::system_clock::time_point startedAt;

// The counter is raised before liveTable is read. Once Stop has stored null and seen zero, any
// later handler therefore finds null. errno is saved and restored because the handler can
// interrupt code that is about to read it.
void OnProf(int, siginfo_t*, void* uc) {
  const int savedErrno = errno;
  inHandler.fetch_add(1);
  if (StackTable* t = liveTable.load()) {
    uintptr_t pcs[kMaxDepth];
    int n = SignalStack(uc, pcs, kMaxDepth);
    if (n > 0) t->Add(pcs, n);
  }
  inHandler.fetch_sub(1);
  errno = savedErrno;
}

// For 100 Hz the interval is 10000 µs. The first tick fires one interval later. An hz of 0 leaves
// the struct zeroed, which disarms the timer.
void SetTimer(int hz) {
  itimerval it{};
  if (hz > 0) {
    it.it_interval.tv_usec = 1'000'000 / hz;
    it.it_value = it.it_interval;
  }
  setitimer(ITIMER_PROF, &it, nullptr);
}

}  // namespace

bool CpuProfileRunning() {
  std::lock_guard<std::mutex> lock(controlMu);
  return ownedTable != nullptr;
}

absl::Status StartCpuProfile() {
  std::lock_guard<std::mutex> lock(controlMu);
  if (ownedTable != nullptr) return absl::FailedPreconditionError("cpu profiling already in use");
  ownedTable = new StackTable();
  struct sigaction sa {};
  sa.sa_sigaction = OnProf;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPROF, &sa, &previous) != 0) {
    int e = errno;
    // The table is freed and the pointer reset, so a later Start can try again.
    delete std::exchange(ownedTable, nullptr);
    return absl::InternalError(std::string("sigaction: ") + std::strerror(e));
  }
  // The table is published before the timer starts, so the first tick already has somewhere to
  // record.
  liveTable.store(ownedTable);
  startedAt = std::chrono::system_clock::now();
  SetTimer(kCpuHz);
  return absl::OkStatus();
}

absl::StatusOr<std::string> StopCpuProfile() {
  std::unique_ptr<StackTable> table;
  std::chrono::system_clock::time_point began;
  {
    std::lock_guard<std::mutex> lock(controlMu);
    if (ownedTable == nullptr) return absl::FailedPreconditionError("cpu profiling not running");
    SetTimer(0);
    liveTable.store(nullptr);
    while (inHandler.load() != 0) std::this_thread::yield();
    struct sigaction back = previous;
    if (back.sa_handler == SIG_DFL && !(back.sa_flags & SA_SIGINFO)) back.sa_handler = SIG_IGN;
    sigaction(SIGPROF, &back, nullptr);
    table.reset(std::exchange(ownedTable, nullptr));
    began = startedAt;
  }
  const auto now = std::chrono::system_clock::now();
  constexpr int64_t kPeriod = 1'000'000'000 / kCpuHz;
  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, kPeriod);
  b.SetTime(std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - began).count());
  table->ForEach([&](const uintptr_t* pcs, int depth, int64_t count) {
    // Each hit counts as one period: 7 hits at 100 Hz become 70,000,000 ns.
    const int64_t values[] = {count, count * kPeriod};
    b.AddSample({pcs, static_cast<size_t>(depth)}, values, /*leafIsPC=*/true);
  });
  return b.Encode();
}

}  // namespace zq::agents::prof
