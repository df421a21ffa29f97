#include "core/sync/select.h"

#include <cstdint>

#include "core/sync/wait_profile.h"

namespace zq::core::sync {
namespace {

// A cheap per-thread generator for the starting case; fairness only needs
// every case to come first equally often, not good randomness.
size_t NextStart(size_t n) {
  thread_local uint64_t state =
      0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&state);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<size_t>(state % n);
}

}  // namespace

size_t Select::TryOnce() {
  size_t n = cases_.size();
  if (n == 0) return kTimeout;
  size_t start = NextStart(n);
  for (size_t k = 0; k < n; ++k) {
    size_t i = start + k;
    if (i >= n) i -= n;
    if (cases_[i].attempt()) return i;
  }
  return kTimeout;
}

size_t Select::Try() { return TryOnce(); }

size_t Select::Wait() { return Run(std::nullopt); }

size_t Select::WaitFor(std::chrono::nanoseconds timeout) {
  return Run(std::chrono::steady_clock::now() + timeout);
}

size_t Select::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  return Run(deadline);
}

size_t Select::Run(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  size_t hit = TryOnce();
  if (hit != kTimeout) return hit;

  BlockTimer blocked;  // outlives the registration: records with no lock held
  Waiter waiter;
  struct Registration {
    std::vector<Case>& cases;
    Waiter* w;
    ~Registration() {
      for (auto& c : cases) c.source->RemoveWaiter(w);
    }
  } reg{cases_, &waiter};
  for (auto& c : cases_) c.source->AddWaiter(&waiter);

  for (;;) {
    // Registered before this check, so any later change notifies us.
    hit = TryOnce();
    if (hit != kTimeout) return hit;
    if (deadline) {
      blocked.StartBefore(*deadline);
      const bool notified = waiter.WaitUntil(*deadline);
      blocked.Woke();
      if (!notified) return TryOnce();
    } else {
      blocked.Start();
      waiter.Wait();
      blocked.Woke();
    }
    waiter.Reset();
  }
}

}  // namespace zq::core::sync
