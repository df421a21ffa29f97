// How many times operator new ran in this program. Linking this library
// replaces the global operator new and delete (by malloc and free); a
// program that calls Allocations() pulls the replacements in.
#pragma once

namespace zq::tests::alloccount {

// Every operator new so far, on any thread: tests take differences.
long Allocations();

}  // namespace zq::tests::alloccount
