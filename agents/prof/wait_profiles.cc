#include "agents/prof/wait_profiles.h"

#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "agents/prof/profile_builder.h"
#include "agents/prof/stack.h"

namespace zq::agents::prof {
namespace {

using core::sync::WaitProfile;

struct Totals {
  double count = 0;
  int64_t delay = 0;
};

// A plain std::mutex: the recorder must not wait through the kit it
// records.
struct WaitTable {
  std::mutex mu;
  bool on = false;                                  // guarded by mu
  std::map<std::vector<uintptr_t>, Totals> stacks;  // guarded by mu
};

WaitTable& TableFor(WaitProfile which) {
  static WaitTable* block = new WaitTable();
  static WaitTable* mutex = new WaitTable();
  return which == WaitProfile::kBlock ? *block : *mutex;
}

// The kit's recorder: runs on the thread that waited.
[[gnu::noinline]] void Record(WaitProfile which, double count, int64_t delayNanos) {
  uintptr_t pcs[kMaxDepth];
  // Skips this frame and the kit's recording frame: the first is the wait.
  const int n = CurrentStack(pcs, kMaxDepth, 2);
  WaitTable& t = TableFor(which);
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.on) return;  // switched off while this wait was recorded
  std::vector<uintptr_t> key(pcs, pcs + n);
  auto it = t.stacks.find(key);
  if (it == t.stacks.end()) {
    if (t.stacks.size() >= kMaxWaitStacks) return;
    it = t.stacks.emplace(std::move(key), Totals{}).first;
  }
  it->second.count += count;
  it->second.delay += delayNanos;
}

}  // namespace

void StartWaitProfile(WaitProfile which) {
  {
    WaitTable& t = TableFor(which);
    std::lock_guard<std::mutex> lock(t.mu);
    t.stacks.clear();
    t.on = true;
  }
  core::sync::SetWaitRecorder(Record);
  if (which == WaitProfile::kBlock) {
    core::sync::SetBlockProfileRate(kBlockProfileRate);
  } else {
    core::sync::SetMutexProfileFraction(kMutexProfileFraction);
  }
}

void StopWaitProfile(WaitProfile which) {
  if (which == WaitProfile::kBlock) {
    core::sync::SetBlockProfileRate(0);
  } else {
    core::sync::SetMutexProfileFraction(0);
  }
  WaitTable& t = TableFor(which);
  std::lock_guard<std::mutex> lock(t.mu);
  t.on = false;
  t.stacks.clear();
}

absl::StatusOr<std::string> WriteWaitProfile(WaitProfile which) {
  std::vector<std::pair<std::vector<uintptr_t>, Totals>> copy;
  {
    WaitTable& t = TableFor(which);
    std::lock_guard<std::mutex> lock(t.mu);
    copy.assign(t.stacks.begin(), t.stacks.end());
  }
  // Symbols are looked up outside the recorder's lock.
  ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"}, 1);
  for (const auto& [stack, totals] : copy) {
    const int64_t values[] = {std::llround(totals.count), totals.delay};
    b.AddSample(stack, values);
  }
  return b.Encode();
}

}  // namespace zq::agents::prof
