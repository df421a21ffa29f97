/*
 * Counts every global operator new and can make requests above a threshold fail on demand. The
 * array form forwards to the plain one, so it is counted once, and every delete form goes straight
 * to free uncounted. Both globals are relaxed atomics: Allocations reads the running total, and
 * RefuseAbove sets the limit that operator new checks before it calls malloc.
 */
#include "tests/alloccount/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocations{0};
std::atomic<unsigned long> g_refuseAbove{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const unsigned long limit = g_refuseAbove.load(std::memory_order_relaxed);
  if (limit != 0 && n > limit) throw std::bad_alloc();
  // A zero-byte request asks malloc for one byte, so new still returns a distinct non-null
  // pointer.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zq::tests::alloccount {

long Allocations() { return g_allocations.load(std::memory_order_relaxed); }

void RefuseAbove(unsigned long bytes) { g_refuseAbove.store(bytes, std::memory_order_relaxed); }

}  // namespace zq::tests::alloccount
