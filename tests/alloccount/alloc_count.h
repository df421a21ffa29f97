// How many times operator new ran in this program, and allocations that
// fail on demand. Linking this library replaces the global operator new and
// delete (by malloc and free); a program that calls Allocations() or
// RefuseAbove() pulls the replacements in.
#pragma once

namespace zq::tests::alloccount {

// Every operator new so far, on any thread: tests take differences.
long Allocations();

// From now on operator new throws std::bad_alloc for any request above
// `bytes` (0: refuses nothing), as a real allocator does when memory runs
// out; the sanitizers' own operator new ends the program instead, so a
// test of what a failed allocation leaves behind needs this one.
void RefuseAbove(unsigned long bytes);

}  // namespace zq::tests::alloccount
