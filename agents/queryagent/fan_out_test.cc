#include "agents/queryagent/fan_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "agents/queryagent/fake_event.h"

namespace zq::agents::queryagent {
namespace {

using namespace std::chrono_literals;
using testing::Event;

std::vector<uint64_t> Ids(QueryEventQueue& q) {
  std::vector<uint64_t> ids;
  while (auto ev = q.recv()) ids.push_back((*ev)->QueryID());
  return ids;
}

// One blocking and one dropping output (the default wiring): the blocking
// output gets every event, in order, even while its reader is slow; the
// dropping one keeps what fits and misses the rest; both are closed after
// the input.
TEST(FanOut, BlockingOutputGetsAllDroppingOutputMissesWhenFull) {
  auto in = NewQueryEventQueue(4);
  auto outs = FanOut(in, 4, 1, 1);
  ASSERT_EQ(outs.size(), 2u);
  std::vector<uint64_t> want;
  std::thread producer([&] {
    for (uint64_t i = 1; i <= 50; ++i) in->send(Event(i));
    in->close();
  });
  for (uint64_t i = 1; i <= 50; ++i) want.push_back(i);
  // Nobody reads output 1 until the input is done: it holds its 4 first.
  std::vector<uint64_t> got0;
  while (auto ev = outs[0]->recv()) {
    got0.push_back((*ev)->QueryID());
    if (got0.size() % 10 == 0) std::this_thread::sleep_for(1ms);
  }
  producer.join();
  EXPECT_EQ(got0, want);
  EXPECT_EQ(Ids(*outs[1]), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(outs[1]->closed());
}

// block-fanout: both outputs wait, so both get every event although the
// second reader is slower than the first.
TEST(FanOut, TwoBlockingOutputsNeverDrop) {
  auto in = NewQueryEventQueue(2);
  auto outs = FanOut(in, 2, 2, 0);
  ASSERT_EQ(outs.size(), 2u);
  std::thread producer([&] {
    for (uint64_t i = 1; i <= 30; ++i) in->send(Event(i));
    in->close();
  });
  std::vector<uint64_t> got1;
  std::thread slow([&] {
    while (auto ev = outs[1]->recv()) {
      got1.push_back((*ev)->QueryID());
      std::this_thread::sleep_for(200us);
    }
  });
  auto got0 = Ids(*outs[0]);
  producer.join();
  slow.join();
  EXPECT_EQ(got0.size(), 30u);
  EXPECT_EQ(got1, got0);
}

// Every output carries the very same event objects, in order, whatever the
// wiring (the outputs before the last get copies of the batch, the last
// one the batch itself), and the fan task keeps no hold on an event it
// handed on.
TEST(FanOut, OutputsShareTheEvent) {
  struct Wiring {
    size_t blocking, dropping;
  };
  for (Wiring w : {Wiring{1, 0}, Wiring{1, 1}, Wiring{2, 0}, Wiring{2, 1}, Wiring{0, 3}}) {
    SCOPED_TRACE(::testing::Message() << w.blocking << " blocking, " << w.dropping << " dropping");
    auto in = NewQueryEventQueue(8);
    auto outs = FanOut(in, 8, w.blocking, w.dropping);
    std::vector<proto::query::QueryEventPtr> sent;
    for (uint64_t i = 1; i <= 5; ++i) {
      sent.push_back(Event(i));
      in->send(sent.back());
    }
    in->close();
    for (auto& out : outs) {
      for (const auto& ev : sent) {
        auto got = out->recv();
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(got->get(), ev.get());
      }
      EXPECT_FALSE(out->recv());
    }
    for (const auto& ev : sent) EXPECT_EQ(ev.use_count(), 1);
  }
}

// A full blocking output holds the input (back-pressure): nothing is lost
// and the producer waits.
TEST(FanOut, FullBlockingOutputHoldsTheInput) {
  auto in = NewQueryEventQueue(1);
  auto outs = FanOut(in, 1, 1, 0);
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(in->send(Event(i)));
  // Output (1) and the fan task's hand (1) and the input (1) are full now.
  for (int i = 0; i < 1000 && in->size() < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(in->try_send(Event(4)));
  in->close();
  EXPECT_EQ(Ids(*outs[0]), (std::vector<uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace zq::agents::queryagent
