// Input view of one digest call. A call reads its input through `in` and
// writes its digest through `out`; out never lies after in, so the digest
// only overwrites input already read. A call for a further statement
// starts its input where the previous statement's reading stopped while
// its digest continues where the previous digest ended; rather than moving
// the unread rest down over the gap (which costs the whole rest at every
// ";"), the gap is kept and the view reads as if the rest had been moved:
// the last (len - phys) bytes of the view read as blanks.
#pragma once

#include <cstdint>

namespace zq::core::digest {

struct InView {
  char* in = nullptr;
  int32_t phys = 0;  // bytes backed by `in`
  int32_t len = 0;   // view length; bytes from phys on are blanks

  uint8_t at(int32_t p) const { return p < phys ? static_cast<uint8_t>(in[p]) : uint8_t{' '}; }
};

}  // namespace zq::core::digest
