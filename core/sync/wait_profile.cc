#include "core/sync/wait_profile.h"

#include <cstdint>

namespace zq::core::sync {
namespace detail {

std::atomic<uint32_t> waitProfiling{0};

}  // namespace detail

namespace {

std::atomic<WaitRecorder> recorder{nullptr};
std::atomic<int64_t> blockRate{0};
std::atomic<int64_t> mutexFraction{0};

std::atomic<uint64_t> seeds{0x2545F4914F6CDD1Dull};

// Sampling needs no good randomness, only no shared state once seeded.
// Each thread's seed is distinct: short-lived threads often get the same
// thread-local address, and the same first draw would bias the sampling.
uint64_t CheapRandom() {
  thread_local uint64_t state = [] {
    uint64_t z = seeds.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z == 0 ? 1 : z;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

void UpdateFlags() {
  uint32_t f = 0;
  if (blockRate.load(std::memory_order_relaxed) > 0) f |= detail::kBlockOn;
  if (mutexFraction.load(std::memory_order_relaxed) > 0) f |= detail::kMutexOn;
  detail::waitProfiling.store(f, std::memory_order_release);
}

// The recorder call must not be a tail call: the recorder counts on this
// frame being on the stack above the waiting one.
inline void Report(WaitRecorder r, WaitProfile which, double count, int64_t delay) {
  r(which, count, delay);
  asm volatile("" ::: "memory");
}

// Go-style unbiased block sampling: long waits always, short ones with
// probability delay/rate and then weighted up.
bool BlockSample(int64_t delay, int64_t rate, double* count, int64_t* weighted) {
  if (rate <= 0) return false;
  if (delay >= rate) {
    *count = 1;
    *weighted = delay;
    return true;
  }
  if (delay <= 0 || static_cast<int64_t>(CheapRandom() % static_cast<uint64_t>(rate)) > delay) return false;
  *count = static_cast<double>(rate) / static_cast<double>(delay);
  *weighted = rate;
  return true;
}

}  // namespace

void SetWaitRecorder(WaitRecorder r) { recorder.store(r, std::memory_order_release); }

int64_t SetBlockProfileRate(int64_t rateNanos) {
  int64_t previous = blockRate.exchange(rateNanos < 0 ? 0 : rateNanos, std::memory_order_acq_rel);
  UpdateFlags();
  return previous;
}

int64_t SetMutexProfileFraction(int64_t fraction) {
  int64_t previous = mutexFraction.exchange(fraction < 0 ? 0 : fraction, std::memory_order_acq_rel);
  UpdateFlags();
  return previous;
}

int64_t BlockProfileRate() { return blockRate.load(std::memory_order_acquire); }
int64_t MutexProfileFraction() { return mutexFraction.load(std::memory_order_acquire); }

namespace detail {

[[gnu::noinline]] void RecordBlocked(int64_t start, int64_t end) {
  const int64_t delay = (end != 0 ? end : NowNanos()) - start;
  WaitRecorder r = recorder.load(std::memory_order_acquire);
  double count = 0;
  int64_t weighted = 0;
  if (r == nullptr || !BlockSample(delay, blockRate.load(std::memory_order_relaxed), &count, &weighted)) return;
  Report(r, WaitProfile::kBlock, count, weighted);
}

[[gnu::noinline]] void RecordContended(int64_t start) {
  const int64_t delay = NowNanos() - start;
  WaitRecorder r = recorder.load(std::memory_order_acquire);
  if (r == nullptr) return;
  double count = 0;
  int64_t weighted = 0;
  if (BlockSample(delay, blockRate.load(std::memory_order_relaxed), &count, &weighted)) {
    Report(r, WaitProfile::kBlock, count, weighted);
  }
  const int64_t fraction = mutexFraction.load(std::memory_order_relaxed);
  if (fraction > 0 && CheapRandom() % static_cast<uint64_t>(fraction) == 0) {
    Report(r, WaitProfile::kMutex, static_cast<double>(fraction), delay * fraction);
  }
}

}  // namespace detail
}  // namespace zq::core::sync
