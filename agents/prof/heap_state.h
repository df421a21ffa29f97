// Shared between the heap profiler and the program's operator new/delete.
#pragma once

#include <atomic>
#include <cstddef>

namespace zq::agents::prof::heap {

extern std::atomic<long> rate;       // > 0 while sampling
extern std::atomic<bool> tracking;   // samples may be live: deletes look them up

// Defined beside the operator new of this program: referring to it links
// that operator new in even where a sanitizer runtime already offers one.
extern const bool hooksLinked;

// Never inlined, and the program's operator new always calls it directly
// (its allocation helpers are always inlined): the sampled stack skips
// exactly these two frames at every optimisation level.
[[gnu::noinline]] void Sampled(void* p, size_t size);  // may sample the new allocation
void Freed(void* p);                 // forgets a sampled allocation

}  // namespace zq::agents::prof::heap
