/*
 * Tests HeldSends and HandOffScope by sending to a fresh queue and draining it without waiting, to
 * see what has reached the queue at each step. Held items must appear only after a full batch, a
 * flush, the end of the outer scope or a send to another queue. Every item must arrive once and in
 * order, one flush must cover every holder of the thread, and a closed queue must let go of what
 * it refuses.
 */
#include "core/sync/hand_off.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zq::core::sync {
namespace {

using Queue = Chan<int>;

// The bound of 1 << 20 is far above what any test here sends, so one call takes everything queued.
std::vector<int> Drain(Queue& q) {
  std::vector<int> out;
  q.try_recv_many(out, 1 << 20);
  return out;
}

TEST(HandOff, OutsideAScopeEachItemGoesAtOnce) {
  HeldSends<int> held(8);
  auto q = std::make_shared<Queue>(100);
  held.Send(q, 1);
  held.Send(q, 2);
  EXPECT_EQ(Drain(*q), (std::vector<int>{1, 2}));
  EXPECT_EQ(held.held(), 0u);
}

TEST(HandOff, InsideAScopeItemsWaitForAFullBatchAFlushOrTheScopesEnd) {
  struct Case {
    const char* name;
    int sent;
    int queuedBeforeEnd;  // what the queue holds before the flush or the scope's end
    bool flush;           // FlushHandOffs() before the scope ends
  };
  // With a batch of 4: 3 items stay held; 4 fill a batch that goes at once; 6 send one batch of 4
  // and hold the last 2 until the flush or the scope's end.
  const Case cases[] = {
      {"less than a batch", 3, 0, false},
      {"one batch", 4, 4, false},
      {"a batch and a rest", 6, 4, false},
      {"a rest, flushed", 6, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSends<int> held(4);
    auto q = std::make_shared<Queue>(100);
    std::vector<int> got;
    {
      HandOffScope scope;
      EXPECT_TRUE(HandOffsHeld());
      for (int i = 0; i < c.sent; ++i) held.Send(q, i);
      got = Drain(*q);
      EXPECT_EQ(int(got.size()), c.queuedBeforeEnd);
      if (c.flush) {
        FlushHandOffs();
        EXPECT_EQ(held.held(), 0u);
        std::vector<int> rest = Drain(*q);
        EXPECT_EQ(int(rest.size()), c.sent - c.queuedBeforeEnd);
        got.insert(got.end(), rest.begin(), rest.end());
      }
    }
    // After the block, the scope's destructor has sent the rest and the scope count is back to
    // zero.
    EXPECT_FALSE(HandOffsHeld());
    std::vector<int> rest = Drain(*q);
    got.insert(got.end(), rest.begin(), rest.end());
    std::vector<int> want;
    for (int i = 0; i < c.sent; ++i) want.push_back(i);
    EXPECT_EQ(got, want) << "every item once, in order";
  }
}

TEST(HandOff, NestedScopesHoldUntilTheOuterOneEndsOrAFlush) {
  HeldSends<int> held(100);
  auto q = std::make_shared<Queue>(100);
  HandOffScope outer;
  {
    HandOffScope inner;
    held.Send(q, 1);
  }
  EXPECT_EQ(Drain(*q), (std::vector<int>{1})) << "the inner scope's end sends what is held";
  held.Send(q, 2);
  EXPECT_TRUE(Drain(*q).empty()) << "still held inside the outer scope";
  FlushHandOffs();
  EXPECT_EQ(Drain(*q), (std::vector<int>{2}));
}

TEST(HandOff, ASendToAnotherQueueFirstSendsWhatIsHeldForTheLastOne) {
  HeldSends<int> held(100);
  auto a = std::make_shared<Queue>(100), b = std::make_shared<Queue>(100);
  HandOffScope scope;
  held.Send(a, 1);
  held.Send(a, 2);
  held.Send(b, 3);
  EXPECT_EQ(Drain(*a), (std::vector<int>{1, 2}));
  EXPECT_TRUE(Drain(*b).empty());
  FlushHandOffs();
  EXPECT_EQ(Drain(*b), (std::vector<int>{3}));
}

TEST(HandOff, AFlushSendsEveryHolderOfTheThread) {
  HeldSends<int> ints(100);
  HeldSends<std::shared_ptr<int>> ptrs(100);
  auto qi = std::make_shared<Queue>(100);
  auto qp = std::make_shared<Chan<std::shared_ptr<int>>>(100);
  HandOffScope scope;
  ints.Send(qi, 7);
  ptrs.Send(qp, std::make_shared<int>(8));
  FlushHandOffs();
  EXPECT_EQ(Drain(*qi), (std::vector<int>{7}));
  std::optional<std::shared_ptr<int>> p = qp->try_recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(**p, 8);
}

TEST(HandOff, AClosedQueueDropsWhatIsHeldForIt) {
  HeldSends<std::shared_ptr<int>> held(100);
  auto q = std::make_shared<Chan<std::shared_ptr<int>>>(100);
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  HandOffScope scope;
  held.Send(q, std::move(item));
  // Closed before the flush, so the queue refuses the held item; clearing the vector drops the
  // last reference to it, which the weak_ptr then shows.
  q->close();
  FlushHandOffs();
  EXPECT_EQ(held.held(), 0u);
  EXPECT_TRUE(watch.expired()) << "the refused item is let go, not kept";
}

// Producers on their own threads hand off in batches to one consumer that
// takes several at a time, through a queue smaller than a batch, so that
// batch sends wait for room: every item arrives once, each producer's in
// its order.
TEST(HandOff, ProducersOnManyThreadsReachOneConsumerInTheirOrder) {
  constexpr int kProducers = 4, kItems = 5000, kBatch = 64;
  auto q = std::make_shared<Queue>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([q, p] {
      // thread_local, as the header asks, so each producer thread has its own holder.
      thread_local HeldSends<int> held(kBatch);
      HandOffScope scope;
      for (int i = 0; i < kItems; ++i) {
        held.Send(q, p * kItems + i);
        // With batches of 64, each flush here sends the 40 items left after 15 full batches of
        // that stretch of 1000.
        if (i % 1000 == 999) FlushHandOffs();  // a loop's wait now and then
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int got = 0;
  std::vector<int> batch;
  batch.reserve(32);
  // Runs until 4 * 5000 = 20000 items are taken; a duplicated or skipped item breaks the
  // per-producer order check.
  while (got < kProducers * kItems) {
    batch.clear();
    const size_t n = q->recv_many(batch, 32);
    ASSERT_GT(n, 0u);
    for (int v : batch) {
      // Values are p * kItems + i, so 12345, for instance, is producer 2's item 2345.
      const int p = v / kItems;
      ASSERT_EQ(v % kItems, next[p]) << "producer " << p;
      ++next[p];
    }
    got += int(n);
  }
  for (std::thread& t : producers) t.join();
  EXPECT_TRUE(Drain(*q).empty());
}

}  // namespace
}  // namespace zq::core::sync
