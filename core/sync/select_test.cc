/*
 * Tests Select's contract: which case runs for each ready state, that Try never blocks, that waits
 * wake for items, closes and events from other threads, and how Send and RecvMany cases report. It
 * also checks fairness between two always-ready queues, an injected clock's timer used as a
 * deadline, and counts under several selectors and senders. Each test checks the returned index
 * against the order in which cases were added.
 */
#include "core/sync/select.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/sync/clock.h"

namespace zq::core::sync {
namespace {

using namespace std::chrono_literals;

// Which case of a three-way select runs for each starting state.
struct ReadyCase {
  const char* name;
  // Each flag makes one case ready before the select: an item in a, a closed b, a set stop.
  bool a_item, b_closed, stop_set;
  size_t want;  // Select::kTimeout when nothing is ready
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class SelectReady : public ::testing::TestWithParam<ReadyCase> {};

INSTANTIATE_TEST_SUITE_P(
    States, SelectReady,
    ::testing::Values(ReadyCase{"nothing", false, false, false, Select::kTimeout},
                      ReadyCase{"item", true, false, false, 0},
                      ReadyCase{"closed", false, true, false, 1},
                      ReadyCase{"stop", false, false, true, 2}),
    [](const auto& info) { return info.param.name; });

TEST_P(SelectReady, RunsTheReadyCaseOnly) {
  const ReadyCase& c = GetParam();
  Chan<int> a(1), b(1);
  Event stop;
  if (c.a_item) a.send(7);
  if (c.b_closed) b.close();
  if (c.stop_set) stop.Fire();
  // got_b starts at 1, not empty, so finding nullopt afterwards proves the closed queue's case ran
  // with an empty item.
  std::optional<int> got_a, got_b = 1;
  int runs = 0;
  size_t hit = Select()
                   .Recv(a, [&](std::optional<int> v) { got_a = v, ++runs; })
                   .Recv(b, [&](std::optional<int> v) { got_b = v, ++runs; })
                   .On(stop, [&] { ++runs; })
                   .WaitFor(1ms);
  EXPECT_EQ(hit, c.want);
  EXPECT_EQ(runs, c.want == Select::kTimeout ? 0 : 1);
  if (c.want == 0) {
    EXPECT_EQ(got_a, 7);
  }
  if (c.want == 1) {
    EXPECT_EQ(got_b, std::nullopt) << "closed queue gives an empty item";
  }
}

TEST(Select, TryNeverBlocks) {
  // Capacity 0 and no sender: the case is never ready, so Try returns kTimeout instead of
  // blocking.
  Chan<int> a(0);
  EXPECT_EQ(Select().Recv(a, [](std::optional<int>) {}).Try(), Select::kTimeout);
  EXPECT_EQ(Select().Try(), Select::kTimeout);
}

TEST(Select, WakesForItemFromAnotherThread) {
  Chan<int> a(1), b(1);
  // The send may happen before or after the select registers its waiter; Run checks the cases both
  // before and after registering, so either order must deliver item 3.
  std::thread s([&] { b.send(3); });
  std::optional<int> got;
  size_t hit = Select()
                   .Recv(a, [](std::optional<int>) {})
                   .Recv(b, [&](std::optional<int> v) { got = v; })
                   .Wait();
  s.join();
  EXPECT_EQ(hit, 1u);
  EXPECT_EQ(got, 3);
}

TEST(Select, WakesForCloseAndEventFromAnotherThread) {
  Chan<int> a(1);
  Event stop;
  std::thread t([&] { stop.Fire(); });
  EXPECT_EQ(Select().Recv(a, [](std::optional<int>) {}).On(stop, [] {}).Wait(), 1u);
  t.join();
  std::thread c([&] { a.close(); });
  // An empty closed queue is ready, so the lone Recv case runs, with an empty optional.
  EXPECT_EQ(Select().Recv(a, [](std::optional<int>) {}).Wait(), 0u);
  c.join();
}

TEST(Select, SendCaseReportsRoomAndClose) {
  Chan<int> full(1);
  full.send(0);
  Chan<int> room(1);
  bool sent = false;
  EXPECT_EQ(Select()
                .Send(full, 1, [](bool) { ADD_FAILURE() << "full queue is not ready"; })
                .Send(room, 2, [&](bool ok) { sent = ok; })
                .Wait(),
            1u);
  EXPECT_TRUE(sent);
  EXPECT_EQ(room.recv(), 2);
  room.close();
  sent = true;
  // After the close the send case is ready and reports false; sent was set to true first, so the
  // false proves the function ran.
  EXPECT_EQ(Select().Send(room, 3, [&](bool ok) { sent = ok; }).Wait(), 0u);
  EXPECT_FALSE(sent);
}

TEST(Select, SendCaseKeepsMoveOnlyValueUntilSent) {
  Chan<std::unique_ptr<int>> ch(1);
  ch.send(nullptr);
  Select sel;
  // The value moves into the case; the first Try finds the queue full and must leave it there, so
  // the second Try, after the slot is freed, can still send 9.
  sel.Send(ch, std::make_unique<int>(9), [](bool ok) { EXPECT_TRUE(ok); });
  EXPECT_EQ(sel.Try(), Select::kTimeout);
  EXPECT_EQ(ch.recv(), nullptr);
  EXPECT_EQ(sel.Try(), 0u);
  auto v = ch.recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 9);
}

TEST(Select, MeetsBlockingPeersOnRendezvous) {
  Chan<int> ch(0);
  std::thread s([&] { ch.send(4); });
  std::optional<int> got;
  // On a queue of capacity 0 the select has to pair with the sender blocked in send.
  Select().Recv(ch, [&](std::optional<int> v) { got = v; }).Wait();
  s.join();
  EXPECT_EQ(got, 4);

  std::optional<int> received;
  std::thread r([&] { received = ch.recv(); });
  bool ok = false;
  Select().Send(ch, 5, [&](bool sent) { ok = sent; }).Wait();
  r.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(received, 5);
}

// A batch receive takes what waits, up to its bound, in one run of the
// case, appending to what the vector holds; an empty open queue is not
// ready; a closed one gives nothing once drained.
TEST(Select, RecvManyTakesWhatWaitsUpToItsBound) {
  Chan<int> ch(8);
  // out starts with 0 to show that items are appended after what the vector holds.
  std::vector<int> out{0};
  std::vector<size_t> runs;
  Select sel;
  sel.RecvMany(ch, out, 3, [&](size_t n) { runs.push_back(n); });
  EXPECT_EQ(sel.Try(), Select::kTimeout);
  for (int i = 1; i <= 5; ++i) ch.send(i);
  // Five items with a bound of 3: the first run takes 1, 2, 3, the second 4 and 5, and the third
  // finds the open queue empty and returns kTimeout.
  EXPECT_EQ(sel.Try(), 0u);
  EXPECT_EQ(sel.Try(), 0u);
  EXPECT_EQ(sel.Try(), Select::kTimeout);
  ch.send(6);
  ch.close();
  // After the close the queue still holds 6, so this run takes it and reports 1; the next finds it
  // closed and drained and reports 0.
  EXPECT_EQ(sel.Wait(), 0u);
  EXPECT_EQ(sel.Wait(), 0u);
  EXPECT_EQ(runs, (std::vector<size_t>{3, 2, 1, 0}));
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

// It waits like Recv: woken by items from another thread (also a sender
// blocked on a rendezvous queue) and by the close.
TEST(Select, RecvManyWakesForItemsAndClose) {
  // Capacity 0 makes the select meet a sender blocked on a rendezvous; capacity 4 lets both items
  // be queued before the select runs.
  for (size_t cap : {0, 4}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    std::vector<int> out;
    std::thread s([&] {
      ch.send(1);
      ch.send(2);
      ch.close();
    });
    size_t last = 1;
    // Loops until a run reports 0, the closed-and-drained signal, since the items may come over
    // several runs.
    while (last != 0) {
      ASSERT_EQ(Select().RecvMany(ch, out, 16, [&](size_t n) { last = n; }).Wait(), 0u);
    }
    s.join();
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
  }
}

TEST(Select, BusyQueueCannotStarveAnotherReadyCase) {
  Chan<int> busy(1000);
  Chan<int> tick(1000);
  for (int i = 0; i < 1000; ++i) {
    busy.send(i);
    tick.send(i);
  }
  int busy_runs = 0, tick_runs = 0;
  // Each select takes one item, so after 1000 selects neither queue of 1000 is empty: both stay
  // ready and only the random start decides which case runs.
  for (int i = 0; i < 1000; ++i) {
    Select()
        .Recv(busy, [&](std::optional<int>) { ++busy_runs; })
        .Recv(tick, [&](std::optional<int>) { ++tick_runs; })
        .Wait();
  }
  // Each side comes first half the time; 300 is far outside chance.
  EXPECT_GT(tick_runs, 300);
  EXPECT_GT(busy_runs, 300);
}

TEST(Select, DeadlineIsAClockTimerWhenTimeIsInjected) {
  ManualClock clock;
  Chan<int> idle(1);
  Timer t = clock.NewTimer(5s);
  bool timed_out = false;
  std::thread w([&] {
    Select()
        .Recv(idle, [](std::optional<int>) {})
        .Recv(t.C(), [&](std::optional<Clock::TimePoint>) { timed_out = true; })
        .Wait();
  });
  // Advancing the manual clock by 5 s fires the timer, whose queue wakes the blocked select.
  clock.Advance(5s);
  w.join();
  EXPECT_TRUE(timed_out);
}

TEST(Select, ManySelectorsAndSendersUnderContention) {
  auto a = std::make_shared<Chan<int>>(2);
  // One buffered and one rendezvous queue, so the selectors meet both queued items and blocked
  // senders.
  auto b = std::make_shared<Chan<int>>(0);
  Event stop;
  std::atomic<int> got{0};
  std::vector<std::thread> selectors;
  for (int i = 0; i < 3; ++i) {
    selectors.emplace_back([&] {
      bool done = false;
      while (!done) {
        Select()
            .Recv(*a, [&](std::optional<int> v) { got += v ? 1 : 0; })
            .Recv(*b, [&](std::optional<int> v) { got += v ? 1 : 0; })
            .On(stop, [&] { done = true; })
            .Wait();
      }
    });
  }
  std::thread sa([&] {
    for (int i = 0; i < 1000; ++i) a->send(i);
  });
  std::thread sb([&] {
    for (int i = 0; i < 1000; ++i) b->send(i);
  });
  sa.join();
  sb.join();
  while (a->size() > 0) std::this_thread::yield();
  // Fired only once a is empty; the rendezvous sends to b had all been received by the time sb
  // joined, so every item is counted before the selectors stop.
  stop.Fire();
  for (auto& t : selectors) t.join();
  EXPECT_EQ(got, 2000);
}

}  // namespace
}  // namespace zq::core::sync
