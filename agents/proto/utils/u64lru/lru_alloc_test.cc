// A store whose index cannot be had: construction throws std::bad_alloc
// and leaves nothing behind (a program of its own: it replaces operator
// new to make the allocation fail).
#include <gtest/gtest.h>

#include <new>

#include "agents/proto/utils/u64lru/lru.h"
#include "tests/alloccount/alloc_count.h"

namespace zq::agents::proto::utils::u64lru {
namespace {

TEST(LruAllocation, FailedConstructionThrowsAndLeavesNothing) {
  struct Refusal {
    Refusal() { tests::alloccount::RefuseAbove(1ul << 30); }
    ~Refusal() { tests::alloccount::RefuseAbove(0); }
  };
  for (uint32_t capacity : {4294967295u, 2000000000u, 100000000u}) {
    Refusal refusal;
    EXPECT_THROW(Lru{capacity}, std::bad_alloc) << capacity;
  }
  // What fits is built and works.
  Lru l(1000000);
  EXPECT_EQ(l.Push(7).code, kPushAdded);
  EXPECT_EQ(l.Cap(), 1000000u);
}

}  // namespace
}  // namespace zq::agents::proto::utils::u64lru
