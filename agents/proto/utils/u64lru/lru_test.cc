#include "agents/proto/utils/u64lru/lru.h"

#include <gtest/gtest.h>

namespace zq::agents::proto::utils::u64lru {
namespace {

TEST(Lru, PushKnownEvict) {
  Lru l(2);
  auto r = l.Push(1);
  EXPECT_EQ(r.code, kPushAdded);
  r = l.Push(2);
  EXPECT_EQ(r.code, kPushAdded);
  r = l.Push(1);  // 2 becomes the least recently used
  EXPECT_EQ(r.code, kPushKnown);
  EXPECT_EQ(r.evicted, 0u);
  r = l.Push(3);
  EXPECT_EQ(r.code, kPushEvicted);
  EXPECT_EQ(r.evicted, 2u);
  EXPECT_FALSE(l.Evict(2));
  EXPECT_TRUE(l.Evict(3));
  EXPECT_FALSE(l.Evict(3));
  EXPECT_EQ(l.Len(), 1u);
  // After an explicit evict the freed slot is used without evicting.
  EXPECT_EQ(l.Push(4).code, kPushAdded);
  r = l.Push(5);
  EXPECT_EQ(r.code, kPushEvicted);
  EXPECT_EQ(r.evicted, 1u);
}

// Touch makes a known value the most recent and adds nothing.
TEST(Lru, TouchKnownAndUnknown) {
  Lru l(2);
  l.Push(1);
  l.Push(2);
  EXPECT_TRUE(l.Touch(1));  // 2 becomes the least recently used
  EXPECT_FALSE(l.Touch(3));
  EXPECT_EQ(l.Len(), 2u);
  auto r = l.Push(3);
  EXPECT_EQ(r.code, kPushEvicted);
  EXPECT_EQ(r.evicted, 2u);
  EXPECT_TRUE(l.Touch(3));
  r = l.Push(4);
  EXPECT_EQ(r.evicted, 1u);
}

TEST(Lru, ZeroIsAnOrdinaryValue) {
  Lru l(1);
  EXPECT_EQ(l.Push(0).code, kPushAdded);
  EXPECT_EQ(l.Push(0).code, kPushKnown);
  auto r = l.Push(9);
  EXPECT_EQ(r.code, kPushEvicted);
  EXPECT_EQ(r.evicted, 0u);
}

}  // namespace
}  // namespace zq::agents::proto::utils::u64lru
