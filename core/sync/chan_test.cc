#include "core/sync/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace zq::core::sync {
namespace {

class ChanByCapacity : public ::testing::TestWithParam<size_t> {};

INSTANTIATE_TEST_SUITE_P(Capacities, ChanByCapacity, ::testing::Values(0, 1, 4, 64),
                         [](const auto& info) { return "cap" + std::to_string(info.param); });

TEST_P(ChanByCapacity, SendAfterCloseFailsAndRecvIsEmpty) {
  Chan<int> ch(GetParam());
  ch.close();
  ch.close();  // idempotent
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.send(1));
  EXPECT_FALSE(ch.try_send(1));
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
  EXPECT_EQ(ch.recv_for(std::chrono::milliseconds(1)), std::nullopt);
}

TEST_P(ChanByCapacity, CloseWakesBlockedReceiver) {
  Chan<int> ch(GetParam());
  std::optional<int> got = 42;
  std::thread r([&] { got = ch.recv(); });
  ch.close();
  r.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST_P(ChanByCapacity, CloseWakesBlockedSenderWithoutDelivering) {
  Chan<int> ch(GetParam());
  for (size_t i = 0; i < GetParam(); ++i) ASSERT_TRUE(ch.send(static_cast<int>(i)));
  std::atomic<int> result{-1};
  std::thread s([&] { result = ch.send(99) ? 1 : 0; });
  // The sender is blocked: on a full queue, or with its offer on a rendezvous.
  while (GetParam() == 0 && ch.size() == 0) std::this_thread::yield();
  ch.close();
  s.join();
  EXPECT_EQ(result, 0);
  for (size_t i = 0; i < GetParam(); ++i) EXPECT_EQ(ch.recv(), static_cast<int>(i));
  EXPECT_EQ(ch.recv(), std::nullopt) << "the refused item must not be delivered";
}

TEST_P(ChanByCapacity, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 2000;
  auto ch = std::make_shared<Chan<int>>(GetParam());
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch->recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(ch->send(i));
    });
  }
  for (auto& t : producers) t.join();
  ch->close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count, kProducers * kEach);
  EXPECT_EQ(sum, static_cast<long>(kProducers) * kEach * (kEach + 1) / 2);
}

// Producers sending singly and in batches while the consumer closes the
// queue part-way through: every item a send reported delivered is received
// exactly once, and no producer is left blocked.
TEST_P(ChanByCapacity, ConsumerClosingMidStreamLosesNoDeliveredItem) {
  constexpr int kProducers = 6, kEach = 2000, kBatch = 5, kBeforeClose = 3000;
  auto ch = std::make_shared<Chan<int>>(GetParam());
  std::atomic<long> delivered{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      if (p % 2 == 0) {
        for (int i = 0; i < kEach && ch->send(i); ++i) ++delivered;
        return;
      }
      std::vector<int> batch;
      for (int i = 0; i < kEach; i += kBatch) {
        batch.assign(kBatch, i);
        const size_t n = ch->send_many(batch);
        delivered += static_cast<long>(n);
        if (n < batch.size()) return;
      }
    });
  }
  long received = 0;
  while (received < kBeforeClose && ch->recv()) ++received;
  ch->close();
  while (ch->recv()) ++received;
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, delivered.load());
  EXPECT_GE(received, kBeforeClose);
}

TEST_P(ChanByCapacity, SingleProducerOrderIsKept) {
  Chan<int> ch(GetParam());
  std::thread p([&] {
    for (int i = 0; i < 500; ++i) ch.send(i);
    ch.close();
  });
  int want = 0;
  while (auto v = ch.recv()) EXPECT_EQ(*v, want++);
  p.join();
  EXPECT_EQ(want, 500);
}

// Consumers taking batches beside ones taking single items, on every
// capacity: every item arrives exactly once.
TEST_P(ChanByCapacity, BatchConsumersLoseNothing) {
  constexpr int kProducers = 3, kEach = 3000;
  auto ch = std::make_shared<Chan<int>>(GetParam());
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (size_t most : {size_t{1}, size_t{7}, size_t{64}}) {
    consumers.emplace_back([&, most] {
      std::vector<int> batch;
      batch.reserve(most);
      while (ch->recv_many(batch, most) > 0) {
        EXPECT_LE(batch.size(), most);
        for (int v : batch) sum += v;
        count += static_cast<int>(batch.size());
        batch.clear();
      }
    });
  }
  consumers.emplace_back([&] {
    while (auto v = ch->recv()) {
      sum += *v;
      ++count;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(ch->send(i));
    });
  }
  for (auto& t : producers) t.join();
  ch->close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count, kProducers * kEach);
  EXPECT_EQ(sum, static_cast<long>(kProducers) * kEach * (kEach + 1) / 2);
}

TEST(Chan, RecvManyTakesWhatIsQueuedUpToItsBound) {
  Chan<int> ch(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.send(i));
  std::vector<int> out = {-1};
  EXPECT_EQ(ch.recv_many(out, 3), 3u);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2})) << "appended, in order";
  EXPECT_EQ(ch.try_recv_many(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
  EXPECT_EQ(ch.try_recv_many(out, 10), 0u) << "nothing now";
  EXPECT_FALSE(ch.closed());
  ASSERT_TRUE(ch.send(5));
  ch.close();
  out.clear();
  EXPECT_EQ(ch.recv_many(out, 10), 1u) << "what was queued before the close";
  EXPECT_EQ(ch.recv_many(out, 10), 0u);
  EXPECT_EQ(out, (std::vector<int>{5}));
}

TEST(Chan, RecvManyWaitsForTheFirstItem) {
  Chan<int> ch(4);
  std::vector<int> out;
  std::thread r([&] { EXPECT_GE(ch.recv_many(out, 4), 1u); });
  ASSERT_TRUE(ch.send(1));
  r.join();
  EXPECT_EQ(out.front(), 1);
}

TEST(Chan, RecvManyTakesARendezvousOffer) {
  Chan<int> ch(0);
  std::thread s([&] { EXPECT_TRUE(ch.send(7)); });
  std::vector<int> out;
  EXPECT_EQ(ch.recv_many(out, 4), 1u);
  s.join();
  EXPECT_EQ(out, std::vector<int>{7});
}

// Polls `done` for up to ten seconds: long enough for any wake-up, short
// enough that a lost one fails the test instead of hanging it.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// One batch that frees several places wakes as many blocked senders.
TEST(Chan, RecvManyWakesEverySenderItMadeRoomFor) {
  Chan<int> ch(2);
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.send(2));
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int v : {3, 4}) {
    senders.emplace_back([&, v] {
      if (ch.send(v)) ++sent;
    });
  }
  // Time for both to block on the full queue (the test holds either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<int> out;
  EXPECT_EQ(ch.recv_many(out, 2), 2u);
  EXPECT_TRUE(eventually([&] { return sent == 2; })) << "a sender was left waiting with room free";
  ch.close();
  for (auto& t : senders) t.join();
}

// Receivers are woken once per empty-to-full change, not once per item: the
// one woken must pass the wake-up on when it leaves items behind.
TEST(Chan, ItemsBehindTheFirstReachOtherBlockedReceivers) {
  for (bool batch : {false, true}) {
    Chan<int> ch(8);
    std::atomic<int> got{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < 2; ++i) {
      receivers.emplace_back([&] {
        if (batch) {
          std::vector<int> out;
          got += static_cast<int>(ch.recv_many(out, 1));
        } else if (ch.recv_for(std::chrono::seconds(30))) {
          ++got;
        }
      });
    }
    // Time for both to block on the empty queue (the test holds either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(ch.send(1));
    ASSERT_TRUE(ch.send(2));
    EXPECT_TRUE(eventually([&] { return got == 2; })) << (batch ? "recv_many" : "recv_for");
    ch.close();
    for (auto& t : receivers) t.join();
  }
}

// try_send_many takes what fits, in order, and leaves the rest unmoved;
// nothing once the queue is closed.
TEST(Chan, TrySendManyTakesWhatFitsInOrder) {
  struct Case {
    size_t cap;
    size_t queued;   // items already in the queue
    size_t offered;  // items in the batch
    size_t taken;    // how many of them fit
  };
  for (const Case c : {Case{4, 0, 3, 3}, Case{4, 1, 5, 3}, Case{4, 4, 2, 0}, Case{64, 10, 20, 20}}) {
    Chan<std::unique_ptr<int>> ch(c.cap);
    for (size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(ch.try_send(std::make_unique<int>(-1)));
    std::vector<std::unique_ptr<int>> batch;
    for (size_t i = 0; i < c.offered; ++i) batch.push_back(std::make_unique<int>(static_cast<int>(i)));
    ASSERT_EQ(ch.try_send_many(batch), c.taken) << "cap " << c.cap << " queued " << c.queued;
    for (size_t i = 0; i < c.offered; ++i) {
      EXPECT_EQ(batch[i] == nullptr, i < c.taken) << "only the delivered items are moved from, item " << i;
    }
    for (size_t i = 0; i < c.queued; ++i) EXPECT_EQ(**ch.try_recv(), -1);
    for (size_t i = 0; i < c.taken; ++i) EXPECT_EQ(**ch.try_recv(), static_cast<int>(i));
    EXPECT_EQ(ch.try_recv(), std::nullopt);
    ch.close();
    EXPECT_EQ(ch.try_send_many(batch), 0u);
  }
}

// try_send_copies takes what fits of the lists, in order across them, and
// leaves every list as it was; nothing once the queue is closed, nor on a
// rendezvous queue without a waiting receiver.
TEST(Chan, TrySendCopiesTakesWhatFitsOfTheListsInOrder) {
  struct Case {
    size_t cap;
    size_t queued;                     // items already in the queue
    std::vector<size_t> lists;         // the lengths of the lists offered
    size_t taken;                      // how many of their items fit
  };
  for (const Case& c : {Case{4, 0, {3}, 3}, Case{4, 1, {2, 2}, 3}, Case{4, 0, {0, 2, 0, 1}, 3},
                        Case{4, 4, {2}, 0}, Case{64, 10, {20, 5, 1}, 26}, Case{0, 0, {2}, 0}}) {
    Chan<std::shared_ptr<int>> ch(c.cap);
    for (size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(ch.try_send(std::make_shared<int>(-1)));
    std::vector<std::vector<std::shared_ptr<int>>> lists;
    int next = 0;
    for (size_t len : c.lists) {
      auto& l = lists.emplace_back();
      for (size_t i = 0; i < len; ++i) l.push_back(std::make_shared<int>(next++));
    }
    std::vector<std::span<const std::shared_ptr<int>>> spans(lists.begin(), lists.end());
    ASSERT_EQ(ch.try_send_copies(spans), c.taken) << "cap " << c.cap << " queued " << c.queued;
    int at = 0;
    for (const auto& l : lists) {
      for (const auto& p : l) {
        ASSERT_NE(p, nullptr) << "the lists keep their items";
        EXPECT_EQ(*p, at++);
      }
    }
    for (size_t i = 0; i < c.queued; ++i) EXPECT_EQ(**ch.try_recv(), -1);
    for (size_t i = 0; i < c.taken; ++i) {
      auto got = ch.try_recv();
      ASSERT_TRUE(got);
      EXPECT_EQ(**got, static_cast<int>(i));
      EXPECT_EQ(got->use_count(), 2) << "a copy, the list's item still held";
    }
    EXPECT_EQ(ch.try_recv(), std::nullopt);
    ch.close();
    EXPECT_EQ(ch.try_send_copies(spans), 0u);
  }
}

// send_many delivers a batch larger than the queue while a receiver drains
// it, in order, on every capacity (a rendezvous queue included).
TEST_P(ChanByCapacity, SendManyDeliversALargeBatchInOrder) {
  Chan<int> ch(GetParam());
  std::vector<int> batch(300);
  for (int i = 0; i < 300; ++i) batch[static_cast<size_t>(i)] = i;
  std::vector<int> got;
  std::thread r([&] {
    while (auto v = ch.recv()) got.push_back(*v);
  });
  EXPECT_EQ(ch.send_many(batch), 300u);
  ch.close();
  r.join();
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
}

// A sender waiting for room returns at close with the count it delivered.
TEST(Chan, SendManyStopsAtCloseWithWhatItDelivered) {
  Chan<int> ch(2);
  std::vector<int> batch = {1, 2, 3, 4, 5};
  std::atomic<size_t> sent{99};
  std::thread s([&] { sent = ch.send_many(batch); });
  // Time for the sender to fill the queue and block (the test holds either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ch.close();
  s.join();
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

// A batch wakes a receiver blocked in recv() and one blocked in recv_many.
TEST(Chan, SendManyWakesBlockedReceivers) {
  for (bool many : {false, true}) {
    Chan<int> ch(8);
    std::atomic<bool> got{false};
    std::thread r([&] {
      std::vector<int> out;
      got = many ? ch.recv_many(out, 8) > 0 : ch.recv().has_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<int> batch = {1, 2, 3};
    EXPECT_EQ(ch.send_many(batch), 3u);
    r.join();
    EXPECT_TRUE(got) << (many ? "recv_many" : "recv");
  }
}

TEST(Chan, ClosedQueueHandsOutWhatIsQueuedFirst) {
  Chan<int> ch(3);
  ch.send(1);
  ch.send(2);
  ch.close();
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Chan, TrySendFailsWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.try_recv(), 1);
  EXPECT_TRUE(ch.try_send(3));
}

TEST(Chan, RecvForTimesOutOnOpenQueueAndGetsLateItem) {
  Chan<int> ch(1);
  EXPECT_EQ(ch.recv_for(std::chrono::milliseconds(5)), std::nullopt);
  EXPECT_FALSE(ch.closed());
  std::thread s([&] { ch.send(5); });
  EXPECT_EQ(ch.recv_for(std::chrono::seconds(30)), 5);
  s.join();
}

TEST(Chan, RendezvousSendWaitsForTheReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> returned{false};
  std::thread s([&] {
    EXPECT_TRUE(ch.send(7));
    returned = true;
  });
  while (ch.size() == 0) std::this_thread::yield();  // offer is up
  EXPECT_FALSE(returned) << "send returned before anyone received";
  EXPECT_EQ(ch.recv(), 7);
  s.join();
  EXPECT_TRUE(returned);
}

TEST(Chan, RendezvousTrySendNeedsABlockedReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.try_send(1));
  std::optional<int> got;
  std::thread r([&] { got = ch.recv(); });
  while (!ch.try_send(2)) std::this_thread::yield();
  r.join();
  EXPECT_EQ(got, 2);
}

TEST(Chan, MoveOnlyItems) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.send(std::make_unique<int>(3)));
  auto v = ch.recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 3);
}

TEST(Chan, RingGrowsWhileWrappedAndKeepsOrder) {
  Chan<int> ch(100);
  int next_in = 0, next_out = 0;
  // Leave the ring's head mid-buffer before every growth step.
  for (int round = 0; round < 6; ++round) {
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(ch.try_send(next_in++));
    EXPECT_EQ(ch.try_recv(), next_out++);
    for (int k = 0; k < round * 5; ++k) ASSERT_TRUE(ch.try_send(next_in++));
  }
  while (auto v = ch.try_recv()) EXPECT_EQ(*v, next_out++);
  EXPECT_EQ(next_out, next_in);
}

TEST(Chan, CapacityBoundHolds) {
  Chan<int> ch(5);
  int sent = 0;
  while (ch.try_send(sent)) ++sent;
  EXPECT_EQ(sent, 5);
}

}  // namespace
}  // namespace zq::core::sync
