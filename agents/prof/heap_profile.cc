/*
 * Samples allocations reported by the program's operator new and delete and turns them into a heap
 * profile. Sampled draws an exponential byte interval per thread and records each chosen
 * allocation's stack in a Bucket shared by every sample with that stack. It also files the pointer
 * in one of 64 address shards. Freed looks the pointer up there and adds its size to that bucket's
 * frees. WriteHeapProfile copies the buckets' counters, derives in-use values as allocations minus
 * frees, and scales them up by the sampling probability. SetHeapRate switches sampling on, or
 * switches it off and discards every shard entry and bucket.
 */
#include "agents/prof/heap_profile.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "agents/prof/heap_state.h"
#include "agents/prof/profile_builder.h"
#include "agents/prof/stack.h"

namespace zq::agents::prof {
namespace heap {

std::atomic<long> rate{0};
std::atomic<bool> tracking{false};

namespace {

// Containers of the profiler allocate with malloc, never through the
// operator new being watched.
template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  // All instances share malloc and free, so memory taken by one can be released by any other.
  bool operator==(const MallocAllocator&) const { return true; }
};

// Per-stack totals; the counters only grow until SetHeapRate(0) destroys the bucket, and in-use
// values come from allocs - frees.
struct Bucket {
  std::vector<uintptr_t, MallocAllocator<uintptr_t>> pcs;
  int64_t allocs = 0, allocBytes = 0, frees = 0, freeBytes = 0;
};

using StackKey = std::vector<uintptr_t, MallocAllocator<uintptr_t>>;
// Mixes each pc into the hash with an xor followed by a multiply, so the same frames in another
// order hash differently.
struct KeyHash {
  size_t operator()(const StackKey& k) const {
    uint64_t h = 1469598103934665603ull;
    for (uintptr_t pc : k) h = (h ^ pc) * 1099511628211ull;
    return h;
  }
};

// Holds the bucket by pointer: each bucket is malloc'd on its own, so growth of the bucket map
// never moves what a live entry points at.
struct Live {
  Bucket* bucket;
  size_t size;
};

std::mutex bucketsMu;
using BucketMap = std::unordered_map<StackKey, Bucket*, KeyHash, std::equal_to<>,
                                     MallocAllocator<std::pair<const StackKey, Bucket*>>>;
BucketMap& Buckets() {
  // Built in malloc memory on first use and never destroyed.
  static BucketMap* m = new (std::malloc(sizeof(BucketMap))) BucketMap();
  return *m;
}

constexpr size_t kShards = 64;
struct Shard {
  std::mutex mu;
  std::unordered_map<void*, Live, std::hash<void*>, std::equal_to<>, MallocAllocator<std::pair<void* const, Live>>>
      live;
};
Shard* Shards() {
  static Shard* s = [] {
    void* mem = std::malloc(sizeof(Shard) * kShards);
    auto* arr = static_cast<Shard*>(mem);
    for (size_t i = 0; i < kShards; ++i) new (&arr[i]) Shard();
    return arr;
  }();
  return s;
}
// Drops the low four bits before picking a shard; e.g. address 0x1230 >> 4 = 291, and 291 % 64
// selects shard 35.
Shard& ShardOf(void* p) { return Shards()[(reinterpret_cast<uintptr_t>(p) >> 4) % kShards]; }

// Per-thread state. inHook keeps the profiler's own allocations from being sampled or forgotten.
// untilSample counts the bytes left before this thread's next sample.
thread_local bool inHook = false;
thread_local int64_t untilSample = 0;
thread_local uint64_t rng = 0;

int64_t NextInterval(long r) {
  // Seeds from this thread's own rng address, forced odd so the xorshift state is never zero.
  if (rng == 0) rng = reinterpret_cast<uintptr_t>(&rng) | 1;
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  // The top 53 bits become u. -log(u) * r is exponential with mean r, and the +1 keeps the
  // interval at least 1; e.g. u = 1 yields 1.
  double u = static_cast<double>((rng >> 11) + 1) / 9007199254740993.0;  // (0, 1]
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(r)) + 1;
}

}  // namespace

void Sampled(void* p, size_t size) {
  if (inHook) return;
  const long r = rate.load(std::memory_order_relaxed);
  // untilSample starts at 0, so a thread's first allocation while the rate is positive is sampled.
  // Later, a 1024-byte allocation with 3000 bytes left brings it to 1976 and is skipped.
  untilSample -= static_cast<int64_t>(size);
  if (untilSample > 0 || r <= 0) return;
  untilSample = NextInterval(r);
  // Set before anything that may allocate, so operator new calls made while sampling return at the
  // first line instead of recursing.
  inHook = true;
  uintptr_t pcs[kMaxDepth];
  int n = CurrentStack(pcs, kMaxDepth, 2);
  StackKey key(pcs, pcs + n);
  Bucket* b;
  {
    std::lock_guard<std::mutex> lock(bucketsMu);
    // The bucket is updated under bucketsMu, and the shard lock is taken only after it is
    // released; no function here holds both locks at once.
    auto& slot = Buckets()[key];
    if (slot == nullptr) {
      slot = new (std::malloc(sizeof(Bucket))) Bucket();
      slot->pcs = key;
    }
    b = slot;
    ++b->allocs;
    b->allocBytes += static_cast<int64_t>(size);
  }
  {
    Shard& s = ShardOf(p);
    std::lock_guard<std::mutex> lock(s.mu);
    // A repeated address overwrites its earlier entry, whose free is then never counted.
    s.live[p] = Live{b, size};
  }
  inHook = false;
}

void Freed(void* p) {
  // Pointers that were never sampled miss the shard lookup and leave every bucket untouched.
  if (p == nullptr || inHook) return;
  inHook = true;
  Live gone{nullptr, 0};
  {
    Shard& s = ShardOf(p);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.live.find(p);
    if (it != s.live.end()) {
      gone = it->second;
      s.live.erase(it);
    }
  }
  if (gone.bucket != nullptr) {
    std::lock_guard<std::mutex> lock(bucketsMu);
    ++gone.bucket->frees;
    gone.bucket->freeBytes += static_cast<int64_t>(gone.size);
  }
  inHook = false;
}

}  // namespace heap

long HeapRate() { return heap::rate.load(); }

long SetHeapRate(long r) {
  // Without the hooks linked nothing calls Sampled, so the rate is left unchanged and 0 is
  // returned.
  if (!heap::hooksLinked) return 0;
  heap::inHook = true;
  long prev;
  if (r > 0) {
    // tracking goes on before the rate and off after it, so while a positive rate is visible,
    // deletes still look samples up.
    heap::tracking.store(true);
    prev = heap::rate.exchange(r);
  } else {
    prev = heap::rate.exchange(0);
    heap::tracking.store(false);
    // Live entries are cleared before buckets are freed, so a later Freed finds no entry pointing
    // at a freed bucket.
    for (size_t i = 0; i < heap::kShards; ++i) {
      std::lock_guard<std::mutex> lock(heap::Shards()[i].mu);
      heap::Shards()[i].live.clear();
    }
    std::lock_guard<std::mutex> lock(heap::bucketsMu);
    for (auto& [k, b] : heap::Buckets()) {
      b->~Bucket();
      std::free(b);
    }
    heap::Buckets().clear();
  }
  heap::inHook = false;
  return prev;
}

absl::StatusOr<std::string> WriteHeapProfile() {
  const long r = heap::rate.load();
  struct Row {
    std::vector<uintptr_t> pcs;
    int64_t allocs, allocBytes, inuse, inuseBytes;
  };
  std::vector<Row> rows;
  {
    // The copy allocates while the lock is held: not a sample.
    heap::inHook = true;
    // A sample taken here would lock bucketsMu a second time on this thread, which std::mutex does
    // not allow.
    std::lock_guard<std::mutex> lock(heap::bucketsMu);
    for (const auto& [k, b] : heap::Buckets()) {
      // In-use is allocations minus frees of the same stack. E.g. 2000 allocated and 2000 freed
      // leaves 0 in use, while the alloc counts stay.
      rows.push_back(Row{std::vector<uintptr_t>(b->pcs.begin(), b->pcs.end()), b->allocs, b->allocBytes,
                         b->allocs - b->frees, b->allocBytes - b->freeBytes});
    }
    heap::inHook = false;
  }
  ProfileBuilder builder({{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"},
                          {"inuse_space", "bytes"}},
                         {"space", "bytes"}, r);
  // A sample stands for every allocation it was drawn from: an allocation
  // of s bytes is sampled with probability 1 - exp(-s / rate).
  auto scale = [r](int64_t count, int64_t bytes, int64_t* outCount, int64_t* outBytes) {
    // A zero count passes through unchanged, which also keeps avg from dividing by zero; with rate
    // 0 nothing is scaled.
    if (count == 0 || r <= 0) {
      *outCount = count;
      *outBytes = bytes;
      return;
    }
    double avg = static_cast<double>(bytes) / static_cast<double>(count);
    // E.g. 100 samples of 1024 bytes at rate 4096: f = 1 / (1 - exp(-0.25)) ≈ 4.52, giving about
    // 452 objects and 463,000 bytes.
    double f = 1.0 / (1.0 - std::exp(-avg / static_cast<double>(r)));
    *outCount = static_cast<int64_t>(static_cast<double>(count) * f);
    *outBytes = static_cast<int64_t>(static_cast<double>(bytes) * f);
  };
  for (const auto& row : rows) {
    int64_t v[4];
    scale(row.allocs, row.allocBytes, &v[0], &v[1]);
    scale(row.inuse, row.inuseBytes, &v[2], &v[3]);
    builder.AddSample(row.pcs, v);
  }
  return builder.Encode();
}

}  // namespace zq::agents::prof
