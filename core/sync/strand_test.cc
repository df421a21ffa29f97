/*
 * Tests Strand on a StrandPool through four cases: order and exclusive handling with 40 strands
 * sharing four threads, Close on a full queue, a handler ending its strand, and 5000 strands on
 * two threads. Each test learns that a strand has ended only from its onEnd, through an Event or a
 * WaitGroup, waited for with a timeout so that a lost wake-up fails the test instead of hanging
 * it.
 */
#include "core/sync/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/sync/event.h"
#include "core/sync/wait_group.h"

namespace zq::core::sync {
namespace {

using namespace std::chrono_literals;

TEST(Strand, ItemsInOrderOneThreadAtATimeAcrossManyStrands) {
  StrandPool pool(4, "strand-test");
  constexpr int kStrands = 40, kItems = 2000;
  struct Owner {
    std::atomic<int> inside{0};
    int next = 0;  // written by the handler only, across threads
    bool ordered = true, alone = true;
  };
  std::vector<Owner> owners(kStrands);
  WaitGroup ended;
  ended.Add(kStrands);
  std::vector<std::shared_ptr<Strand<int>>> strands;
  for (int s = 0; s < kStrands; ++s) {
    Owner& o = owners[s];
    strands.push_back(Strand<int>::Make(
        pool, 8,
        [&o](int& v) {
          // fetch_add returns the count from before this entry, so a nonzero value means another
          // thread was inside this strand's handler at the same moment.
          if (o.inside.fetch_add(1) != 0) o.alone = false;
          if (v != o.next) o.ordered = false;
          o.next = v + 1;
          o.inside.fetch_sub(1);
          return true;
        },
        [&ended] { ended.Done(); }));
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // Sender t serves strands t, t+4, t+8 and so on, so each strand has one sender that sends 0
      // to 1999 in order. With capacity 8, these sends block often and interleave with the
      // strand's runs.
      for (int s = t; s < kStrands; s += 4) {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(strands[s]->Send(i));
        strands[s]->Close();
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(ended.WaitFor(60s));
  for (int s = 0; s < kStrands; ++s) {
    EXPECT_TRUE(owners[s].ordered) << s;
    EXPECT_TRUE(owners[s].alone) << s;
    // next reaches 2000 only if item 1999 was the last one handled.
    EXPECT_EQ(owners[s].next, kItems) << s;
  }
  EXPECT_EQ(pool.threads(), 4u);
}

TEST(Strand, CloseNeverBlocksOnAFullQueueAndQueuedItemsStillRun) {
  StrandPool pool(1, "strand-test");
  Event release;
  std::vector<int> seen;  // handler only; read after the end
  Event ended;
  std::atomic<int> ends{0};
  auto strand = Strand<int>::Make(
      pool, 2,
      [&](int& v) {
        if (v == 0) release.Wait();
        seen.push_back(v);
        return true;
      },
      [&] {
        ++ends;
        ended.Fire();
      });
  ASSERT_TRUE(strand->Send(0));  // the handler holds it until released
  while (strand->Queued() != 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(strand->Send(1));
  ASSERT_TRUE(strand->Send(2));
  EXPECT_FALSE(strand->TrySend(3)) << "full";
  std::atomic<bool> blockedSendResult{true};
  // Blocks on the full queue until Close releases it with false.
  std::thread blocked([&] { blockedSendResult = strand->Send(4); });
  strand->Close();  // must return although the queue is full
  blocked.join();
  EXPECT_FALSE(blockedSendResult) << "a sender waiting on the full queue is released";
  EXPECT_FALSE(strand->Send(5));
  release.Fire();
  ASSERT_TRUE(ended.WaitFor(30s));
  // Items 1 and 2 were queued before Close, so they still run; items 3, 4 and 5 were refused.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ends, 1);
}

TEST(Strand, HandlerEndingTheStrandDropsTheRestAndReleasesItsFunctions) {
  StrandPool pool(2, "strand-test");
  // Both functions capture held. Its use count falls back to 1 only when End destroys them.
  auto held = std::make_shared<int>(7);
  Event gate, ended;
  std::vector<int> seen;
  auto strand = Strand<int>::Make(
      pool, 10,
      [&, held](int& v) {
        // Holds the first run until all five items are queued, so items 2 to 4 are waiting when
        // item 1 ends the strand.
        gate.Wait();
        seen.push_back(v);
        return v != 1;
      },
      [&, held] { ended.Fire(); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(strand->Send(i));
  gate.Fire();
  ASSERT_TRUE(ended.WaitFor(30s));
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  EXPECT_FALSE(strand->Send(9));
  // End drops the functions after onEnd has fired ended, on a pool thread, so this polls for up to
  // 30000 ms.
  for (int i = 0; i < 30000 && held.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(held.use_count(), 1) << "the handler and onEnd were released";
}

TEST(Strand, ThousandsOfIdleStrandsOnTwoThreads) {
  StrandPool pool(2, "strand-test");
  constexpr int kStrands = 5000;
  std::atomic<int> handled{0};
  WaitGroup ended;
  ended.Add(kStrands);
  std::vector<std::shared_ptr<Strand<int>>> strands;
  for (int s = 0; s < kStrands; ++s) {
    strands.push_back(Strand<int>::Make(
        pool, 4, [&](int&) { ++handled; return true; }, [&] { ended.Done(); }));
  }
  // Each first Send wakes its idle strand and posts one run, so 5000 runs wait on the pool's
  // unbounded ready queue.
  for (auto& s : strands) ASSERT_TRUE(s->Send(1));
  for (auto& s : strands) s->Close();
  ASSERT_TRUE(ended.WaitFor(60s));
  EXPECT_EQ(handled, kStrands);
}

}  // namespace
}  // namespace zq::core::sync
