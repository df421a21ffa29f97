/*
 * Tests for the ticker, run on manual clocks so that every tick comes from an explicit Advance.
 * The fixture's "probe" subscriber reads each tick, and Next then takes the ticker's lock so that
 * every other queue has that tick as well; tests can then inspect other queues and drop counts
 * without racing the fan-out. The tests cover the phase wait, one-slot delivery and drop counting,
 * replacement by name, and the order of Stop and the finish signal. A parameterised suite checks
 * the phase wait for other clock positions, intervals and offsets.
 */
#include "core/varadede/ticker.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sync/task.h"

namespace zq::core::varadede {
namespace {

using namespace std::chrono_literals;
using sync::ManualClock;

// Starting on a whole second, a one-second ticker with a one-second offset first ticks one full
// second later, at kWholeSecond + 1s.
const Tick kWholeSecond{std::chrono::seconds(1'700'000'000)};

// The ticker's task may still be finishing with its clock when a test ends,
// and nothing in the ticker's interface says when it is done; so test clocks
// are never destroyed (as the process clock is not).
ManualClock& NewClock(Tick start) {
  // The vector is heap-allocated and never freed, so clocks outlive static destruction; the mutex
  // keeps concurrent callers off the vector.
  static auto* clocks = new std::vector<std::unique_ptr<ManualClock>>;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // Each clock sits behind its own unique_ptr, so the returned reference stays valid when the
  // vector grows.
  return *clocks->emplace_back(std::make_unique<ManualClock>(start));
}

// A one-second ticker on a manual clock with a "probe" subscriber that reads
// every tick, so a test can wait until each tick has been fanned out.
class TickerTest : public ::testing::Test {
 protected:
  // The probe calls C() before ticking starts, so it receives every tick from the first one on.
  void SetUp() override {
    ticker_ = New(1s, 1s, clock_);
    probe_ = ticker_->Subscribe("probe");
    probe_ch_ = probe_->C();
  }
  // Finish needs both the Stop and the probe's exit, so a test that adds subscribers must
  // unsubscribe them or this wait times out.
  void TearDown() override {
    ticker_->Stop();
    probe_->Unsubscribe();
    EXPECT_TRUE(ticker_->FinishCh()->WaitFor(30s));
  }

  // Ends the phase wait; returns the first tick, delivered at once.
  Tick StartTicking() {
    // Waits until the ticker's task has armed its phase-wait timer, so that the Advance below
    // reaches it.
    clock_.WaitForTimers(1);
    clock_.Advance(ticker_interval_);
    // Without this wait, a Step's Advance could come before the periodic timer is set.
    clock_.WaitForTimers(1);  // the periodic timer is armed
    // The first tick follows the phase wait at once, not one interval later.
    return Next();
  }
  Tick Step() {
    clock_.Advance(ticker_interval_);
    return Next();
  }
  Tick Next() {
    auto t = probe_ch_->recv();
    EXPECT_TRUE(t.has_value());
    ticker_->Dropped();  // the fan-out holds the lock until every queue has the tick
    // On a closed queue the expectation above fails and this returns the epoch.
    return t.value_or(Tick{});
  }

  // Declared before ticker_, so the clock exists before SetUp builds the ticker on it.
  ManualClock& clock_ = NewClock(kWholeSecond);
  std::chrono::nanoseconds ticker_interval_ = 1s;
  std::shared_ptr<Ticker> ticker_;
  std::shared_ptr<Subscriber> probe_;
  std::shared_ptr<TickChan> probe_ch_;
};

// The empty try_recv shows that the phase wait leaves no extra tick queued.
TEST_F(TickerTest, FirstTickComesRightAfterThePhaseWaitThenEveryInterval) {
  EXPECT_EQ(StartTicking(), kWholeSecond + 1s);
  EXPECT_EQ(probe_ch_->try_recv(), std::nullopt);
  EXPECT_EQ(Step(), kWholeSecond + 2s);
  EXPECT_EQ(Step(), kWholeSecond + 3s);
  EXPECT_EQ(ticker_->Dropped(), 0u);
}

// Ticks at +1s, +2s and +3s pass "lazy" by, uncounted, before its first C() call; only the tick at
// +4s reaches it.
TEST_F(TickerTest, SubscriberThatNeverCalledCGetsNoTicksAndNoDrops) {
  auto lazy = ticker_->Subscribe("lazy");
  StartTicking();
  Step();
  Step();
  EXPECT_EQ(ticker_->DroppedDetails()["lazy"], 0u);
  EXPECT_EQ(lazy->C()->try_recv(), std::nullopt);
  Step();
  EXPECT_EQ(lazy->C()->try_recv(), kWholeSecond + 4s) << "ticks flow once started";
  lazy->Unsubscribe();
}

// After StartTicking the slot holds +1s. Read 1: two Steps give +2s (one drop) and +3s (two
// drops). Each later read takes three Steps: the first fills the empty slot and the other two each
// drop one, so the total rises by 2 per read.
TEST_F(TickerTest, SlowReaderFindsTheNewestTickAndCountsTwoDropsPerRead) {
  auto slow = ticker_->Subscribe("slow");
  auto ch = slow->C();
  Tick last = StartTicking();
  for (int read = 1; read <= 3; ++read) {
    for (int k = 0; k < (read == 1 ? 2 : 3); ++k) last = Step();
    EXPECT_EQ(ch->try_recv(), last);
    auto d = ticker_->DroppedDetails();
    EXPECT_EQ(d["slow"], 2u * read);
    EXPECT_EQ(d["probe"], 0u);
    EXPECT_EQ(d["ticker"], 2u * read);
  }
  slow->Unsubscribe();
}

// The unread +1s tick is replaced by +2s, giving one drop for "worker"; that count moves to the
// fresh subscription.
TEST_F(TickerTest, ResubscribingReplacesTheOlderSubscription) {
  auto old = ticker_->Subscribe("worker");
  auto old_ch = old->C();
  StartTicking();
  Step();  // one unread tick replaced: one drop
  auto fresh = ticker_->Subscribe("worker");
  EXPECT_TRUE(old_ch->closed());
  EXPECT_EQ(ticker_->DroppedDetails()["worker"], 1u) << "drop count carries over";
  old->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("worker")) << "older Unsubscribe removed the new entry";
  auto ch = fresh->C();
  Tick next = Step();
  EXPECT_EQ(ch->recv(), next);
  fresh->Unsubscribe();
  EXPECT_FALSE(ticker_->IsSubscribed("worker"));
}

// Both ways an older queue can already be closed are covered, dry from the start and closed by its
// reader, so leaving is not judged by an open queue. The part after Stop shows that the replaced
// holder's exit and the probe's exit leave the finish held.
TEST_F(TickerTest, ReplacedDryOrClosedSubscriptionCannotEndTheFinishEarly) {
  struct Case {
    const char* name;
    bool dry;
  };
  for (const Case& c : {Case{"dry", true}, Case{"closed", false}}) {
    SCOPED_TRACE(c.name);
    auto old = c.dry ? ticker_->DrySubscribe(c.name) : ticker_->Subscribe(c.name);
    if (!c.dry) old->C()->close();  // its queue is no longer open when replaced
    auto fresh = ticker_->Subscribe(c.name);
    old->Unsubscribe();
    EXPECT_TRUE(ticker_->IsSubscribed(c.name));
    fresh->Unsubscribe();
  }
  ticker_->Stop();
  auto holder = ticker_->DrySubscribe("holder");
  auto replacement = ticker_->Subscribe("holder");
  holder->Unsubscribe();
  probe_->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh()->IsSet()) << "the replacement still holds the finish back";
  replacement->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh()->IsSet());
}

// The dry queue is closed before any tick; after Stop the probe's queue closes, yet finish still
// waits for "capture" and for "late", which subscribed after the Stop.
TEST_F(TickerTest, StopClosesOpenQueuesAndFinishWaitsForEverySubscriber) {
  auto dry = ticker_->DrySubscribe("capture");
  EXPECT_TRUE(dry->C()->closed());
  StartTicking();
  ticker_->Stop();
  EXPECT_EQ(probe_ch_->recv(), std::nullopt) << "the ticker task closes open queues";
  probe_->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh()->IsSet());
  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C()->closed()) << "a subscription after Stop is closed at once";
  dry->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh()->IsSet());
  late->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh()->IsSet());
  EXPECT_TRUE(ticker_->Stopped());
}

// Stop before any tick still closes the probe's queue, so recv ends.
TEST_F(TickerTest, StopDuringThePhaseWaitClosesQueues) {
  clock_.WaitForTimers(1);
  ticker_->Stop();
  EXPECT_EQ(probe_ch_->recv(), std::nullopt);
}

// With no subscribers left, finish still waits for Stop, and then it fires at once.
TEST_F(TickerTest, StopWithNoSubscriberFinishesAtOnce) {
  probe_->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh()->IsSet());
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh()->IsSet());
}

// Subscribers are listed in name order, so "b" comes before "probe"; the dry one shows
// chClosed:true.
TEST_F(TickerTest, TextForm) {
  auto b = ticker_->DrySubscribe("b");
  EXPECT_EQ(ticker_->String(),
            "varadede.ticker{subscribers:{b(chClosed:true),probe(chClosed:false)}, "
            "stopChClosed:false, finishChClosed:false, dropped:0}");
  b->Unsubscribe();
}

// Phase wait for other clock positions, intervals and offsets.
struct PhaseCase {
  const char* name;
  std::chrono::nanoseconds start_past_whole;  // clock position past kWholeSecond
  // wait is the expected time from the start to the first tick.
  std::chrono::nanoseconds interval, offset, wait;
};

// gtest prints each case by its name.
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class TickerPhase : public ::testing::TestWithParam<PhaseCase> {};

// kWholeSecond is a multiple of 10s. long_interval starts at 5 mod 10 and waits 8s to reach offset
// 3; offset_ahead starts at 1 and waits 2s. Both mid_second cases start at .3s and wait 700ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, TickerPhase,
    ::testing::Values(PhaseCase{"mid_second", 300ms, 1s, 1s, 700ms},
                      PhaseCase{"zero_offset", 300ms, 1s, 0s, 700ms},
                      PhaseCase{"long_interval", 5s, 10s, 3s, 8s},
                      PhaseCase{"offset_ahead", 1s, 10s, 3s, 2s}),
    [](const auto& info) { return info.param.name; });

TEST_P(TickerPhase, FirstTickAtThePhase) {
  const PhaseCase& c = GetParam();
  const Tick start = kWholeSecond + c.start_past_whole;
  ManualClock& clock = NewClock(start);
  auto t = New(c.interval, c.offset, clock);
  auto sub = t->Subscribe("s");
  auto ch = sub->C();
  if (c.wait > 0s) {
    clock.WaitForTimers(1);
    // One nanosecond short of the phase, no tick may arrive yet.
    clock.Advance(c.wait - 1ns);
    EXPECT_EQ(ch->try_recv(), std::nullopt);
    clock.Advance(1ns);
  }
  EXPECT_EQ(ch->recv(), start + c.wait);
  // The periodic timer must be armed before the Advance can fire it.
  clock.WaitForTimers(1);
  clock.Advance(c.interval);
  EXPECT_EQ(ch->recv(), start + c.wait + c.interval);
  t->Stop();
  sub->Unsubscribe();
}

// With a negative offset there is no phase wait and no tick at once: the first tick comes one
// interval after the start, .123s + 1s = 1.123s.
TEST(TickerNoPhase, NegativeOffsetSkipsPhaseAndImmediateTick) {
  ManualClock& clock = NewClock(kWholeSecond + 123ms);
  auto t = New(1s, -1ns, clock);
  auto sub = t->Subscribe("s");
  auto ch = sub->C();
  clock.WaitForTimers(1);
  EXPECT_EQ(ch->try_recv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(ch->recv(), kWholeSecond + 1123ms);
  t->Stop();
  sub->Unsubscribe();
}

// Subscriber tasks as the agent runs them: read until the queue closes, then
// leave. The last to leave after Stop fires the finish signal.
TEST(TickerTasks, SubscriberTasksLeaveAfterStopAndFinishFires) {
  // Four tasks read until their queues close and then leave; a dry subscription keeps the finish
  // from firing until it leaves as well.
  ManualClock& clock = NewClock(kWholeSecond);
  auto t = New(1s, 1s, clock);
  auto probe = t->Subscribe("probe");
  auto probe_ch = probe->C();
  std::vector<sync::Task> tasks;
  std::atomic<int> ticks{0};
  for (int i = 0; i < 4; ++i) {
    auto sub = t->Subscribe("task" + std::to_string(i));
    auto ch = sub->C();
    tasks.push_back(sync::StartTask("sub", [sub, ch, &ticks] {
      while (ch->recv()) ++ticks;
      sub->Unsubscribe();
    }));
  }
  auto dry = t->DrySubscribe("capture");
  clock.WaitForTimers(1);
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    // Each recv by the probe paces the loop, so every Advance fires its own tick.
    ASSERT_TRUE(probe_ch->recv());
  }
  t->Stop();
  probe->Unsubscribe();
  // After the Stop has closed their queues, every task has left, but the dry subscription still
  // holds the finish.
  for (auto& task : tasks) task.Join();
  EXPECT_FALSE(t->FinishCh()->IsSet());
  dry->Unsubscribe();
  EXPECT_TRUE(t->FinishCh()->WaitFor(30s));
  EXPECT_GE(ticks.load(), 4) << "every task saw at least the newest tick";
}

}  // namespace
}  // namespace zq::core::varadede
