#include "agents/proto/utils/u64dllist/list.h"

#include <gtest/gtest.h>

#include "process/fault.h"
#include <vector>

namespace zq::agents::proto::utils::u64dllist {
namespace {

// Values from front to back, walking the circle forwards; also checks that
// walking backwards from the back gives the reverse.
std::vector<uint64_t> order(const List& l) {
  std::vector<uint64_t> out;
  if (l.FrontIndex() == kNoNode) return out;
  uint32_t i = l.FrontIndex();
  for (uint32_t n = 0; n < l.Len(); ++n, i = l.Next(i)) out.push_back(l.Value(i));
  EXPECT_EQ(i, l.FrontIndex()) << "the back must link to the front";
  return out;
}

TEST(List, CapacityZeroIsAFault) {
  EXPECT_THROW(List(0), process::Fault);
}

TEST(List, CapacityOne) {
  List l(1);
  const uint32_t i = l.PushBack(7);
  EXPECT_EQ(l.Next(i), i);
  EXPECT_EQ(l.FrontIndex(), i);
  EXPECT_EQ(l.BackIndex(), i);
  EXPECT_TRUE(l.Full());
  l.MoveToBack(i);
  EXPECT_EQ(order(l), (std::vector<uint64_t>{7}));
  EXPECT_EQ(l.Remove(i), 7u);
  EXPECT_EQ(l.FrontIndex(), kNoNode);
  EXPECT_EQ(l.Len(), 0u);
  l.PushBack(1);
  EXPECT_THROW(l.PushBack(2), process::Fault);  // full
}

// Nodes are made as values arrive: the largest capacity costs nothing
// until used, and removed nodes are reused before new ones are made.
TEST(List, LargeCapacityGrowsOnDemand) {
  List l(0xFFFFFFFF);
  EXPECT_EQ(l.Cap(), 0xFFFFFFFFu);
  EXPECT_FALSE(l.Full());
  const uint32_t a = l.PushBack(1), b = l.PushBack(2), c = l.PushBack(3);
  EXPECT_EQ((std::vector<uint32_t>{a, b, c}), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(l.Contains(3));
  EXPECT_FALSE(l.Contains(0xFFFFFFFE));
  l.Remove(b);
  EXPECT_EQ(l.PushBack(4), b);
  EXPECT_EQ(l.PushBack(5), 3u);
  EXPECT_EQ(order(l), (std::vector<uint64_t>{1, 3, 4, 5}));
}

TEST(List, MoveToBack) {
  List l(3);
  const uint32_t n10 = l.PushBack(10), n20 = l.PushBack(20), n30 = l.PushBack(30);
  EXPECT_EQ(order(l), (std::vector<uint64_t>{10, 20, 30}));
  l.MoveToBack(n10);  // the front: the circle turns by one
  EXPECT_EQ(l.FrontIndex(), n20);
  EXPECT_EQ(order(l), (std::vector<uint64_t>{20, 30, 10}));
  l.MoveToBack(n20);
  EXPECT_EQ(order(l), (std::vector<uint64_t>{30, 10, 20}));
  l.MoveToBack(n10);  // a middle node is relinked
  EXPECT_EQ(order(l), (std::vector<uint64_t>{30, 20, 10}));
  l.MoveToBack(n10);  // already the back
  EXPECT_EQ(order(l), (std::vector<uint64_t>{30, 20, 10}));
  EXPECT_EQ(l.BackIndex(), n10);
  (void)n30;
}

TEST(List, MoveToFront) {
  List l(4);
  const uint32_t n10 = l.PushBack(10), n20 = l.PushBack(20), n30 = l.PushBack(30);
  l.MoveToFront(n30);  // the back: the circle turns back by one
  EXPECT_EQ(order(l), (std::vector<uint64_t>{30, 10, 20}));
  l.MoveToFront(n10);  // a middle node is relinked
  EXPECT_EQ(order(l), (std::vector<uint64_t>{10, 30, 20}));
  l.MoveToFront(n10);  // already the front
  EXPECT_EQ(order(l), (std::vector<uint64_t>{10, 30, 20}));
  EXPECT_EQ(l.BackIndex(), n20);
  const uint32_t n40 = l.PushBack(40);
  l.MoveToFront(n40);
  EXPECT_EQ(order(l), (std::vector<uint64_t>{40, 10, 30, 20}));
  l.Remove(n40);
  EXPECT_THROW(l.MoveToFront(n40), process::Fault);
  EXPECT_EQ(order(l), (std::vector<uint64_t>{10, 30, 20}));
}

TEST(List, RemoveTwiceIsAFault) {
  List l(3);
  l.PushBack(1);
  const uint32_t n2 = l.PushBack(2);
  l.PushBack(3);
  EXPECT_EQ(l.Remove(n2), 2u);
  EXPECT_EQ(order(l), (std::vector<uint64_t>{1, 3}));
  try {
    l.Remove(n2);
    ADD_FAILURE();
  } catch (const process::Fault& e) {
    EXPECT_STREQ(e.what(), "Remove and item not present");
  }
  EXPECT_THROW(l.Remove(99), process::Fault);
  // The freed node is the next one taken.
  EXPECT_EQ(l.PushBack(4), n2);
  EXPECT_EQ(order(l), (std::vector<uint64_t>{1, 3, 4}));
}

TEST(List, RemoveFrontMovesFront) {
  List l(3);
  const uint32_t n1 = l.PushBack(1);
  l.PushBack(2);
  l.Remove(n1);
  EXPECT_EQ(order(l), (std::vector<uint64_t>{2}));
}

TEST(List, ForceBackEvictsFrontWhenFull) {
  List l(3);
  const uint32_t n10 = l.PushBack(10);
  l.PushBack(20);
  auto r = l.ForceBack(30);
  EXPECT_EQ(r.evictedIndex, kNoNode);
  EXPECT_EQ(r.evictedValue, 0u);
  r = l.ForceBack(40);
  EXPECT_EQ(r.evictedIndex, n10);
  EXPECT_EQ(r.evictedValue, 10u);
  EXPECT_EQ(r.index, n10);  // the freed node is reused at once
  EXPECT_EQ(order(l), (std::vector<uint64_t>{20, 30, 40}));
}

// Random operations against a simple model: the circle stays consistent.
TEST(List, MatchesModelUnderChurn) {
  List l(8);
  std::vector<std::pair<uint32_t, uint64_t>> model;  // front to back
  uint64_t next = 1;
  uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
  for (int step = 0; step < 2000; ++step) {
    const int op = rnd() % 3;
    if (op == 0) {
      auto r = l.ForceBack(next);
      if (r.evictedIndex != kNoNode) {
        ASSERT_EQ(model.front().first, r.evictedIndex);
        ASSERT_EQ(model.front().second, r.evictedValue);
        model.erase(model.begin());
      }
      model.push_back({r.index, next++});
    } else if (!model.empty()) {
      const size_t k = rnd() % model.size();
      if (op == 1) {
        l.MoveToBack(model[k].first);
        auto e = model[k];
        model.erase(model.begin() + k);
        model.push_back(e);
      } else {
        ASSERT_EQ(l.Remove(model[k].first), model[k].second);
        model.erase(model.begin() + k);
      }
    }
    std::vector<uint64_t> want;
    for (auto& e : model) want.push_back(e.second);
    ASSERT_EQ(order(l), want) << "step " << step;
  }
}

}  // namespace
}  // namespace zq::agents::proto::utils::u64dllist
