// The program's operator new and delete: malloc and free, plus one relaxed
// load that lets the heap profiler sample while it runs.
#include <cstdlib>
#include <new>

#include "agents/prof/heap_state.h"

const bool zq::agents::prof::heap::hooksLinked = true;

namespace {

namespace heap = zq::agents::prof::heap;

[[gnu::always_inline]] inline void* Allocate(std::size_t n) {
  // Size zero becomes 1, so each successful call returns a distinct non-null pointer.
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) {
      // The load is relaxed and the branch is marked unlikely, so the check stays cheap while no
      // profile runs. Only successful allocations are sampled, using the adjusted size.
      if (heap::rate.load(std::memory_order_relaxed) > 0) [[unlikely]] heap::Sampled(p, n);
      return p;
    }
    // Each failure calls the installed new handler and retries. If no handler is installed,
    // bad_alloc is thrown.
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

[[gnu::always_inline]] inline void* AllocateAligned(std::size_t n, std::align_val_t al) {
  // posix_memalign needs a multiple of sizeof(void*), so smaller alignments are raised to it.
  const std::size_t a = static_cast<std::size_t>(al) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(al);
  if (n == 0) n = 1;
  for (;;) {
    void* p = nullptr;
    // posix_memalign reports success with 0 and leaves p unset on failure.
    if (posix_memalign(&p, a, n) == 0) {
      if (heap::rate.load(std::memory_order_relaxed) > 0) [[unlikely]] heap::Sampled(p, n);
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

void Release(void* p) noexcept {
  // The profiler is told before the memory is freed, so the address cannot be handed out again
  // before it is forgotten.
  if (heap::tracking.load(std::memory_order_relaxed)) [[unlikely]] heap::Freed(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
// The nothrow forms reuse the throwing path. Any exception, including one thrown by a new handler,
// becomes nullptr.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return AllocateAligned(n, a);
  } catch (...) {
    return nullptr;
  }
}

// Every delete form ignores its size and alignment arguments, because memory from both malloc and
// posix_memalign is returned with free.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
