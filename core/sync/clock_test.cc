/*
 * These tests drive ManualClock with Advance and check exact tick values through try_recv, which
 * never blocks. SleeperWakesWhenTimeIsMoved runs Sleep on a second thread. The SystemClock tests
 * use real time with 30-second receive bounds, so a broken clock fails the test instead of hanging
 * it.
 */
#include "core/sync/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "process/fault.h"

namespace zq::core::sync {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, TimerFiresAtItsDueTimeNotBefore) {
  ManualClock clock;
  const auto start = clock.Now();
  Timer t = clock.NewTimer(1s);
  // 999ms leaves the timer, due at start+1s, 1ms short.
  clock.Advance(999ms);
  EXPECT_EQ(t.C().try_recv(), std::nullopt);
  clock.Advance(1ms);
  // The tick carries the due time, not the time Advance ends at.
  EXPECT_EQ(t.C().try_recv(), start + 1s);
  clock.Advance(10s);
  EXPECT_EQ(t.C().try_recv(), std::nullopt) << "a timer fires once";
  EXPECT_EQ(clock.Timers(), 0u);
}

TEST(ManualClock, TimersFireInTimeOrderSeeingTheirOwnTime) {
  ManualClock clock;
  const auto start = clock.Now();
  Timer late = clock.NewTimer(3s);
  Timer early = clock.NewTimer(1s);
  clock.Advance(5s);
  EXPECT_EQ(early.C().try_recv(), start + 1s);
  EXPECT_EQ(late.C().try_recv(), start + 3s);
  EXPECT_EQ(clock.Now(), start + 5s);
}

TEST(ManualClock, TickerDropsTicksItsReaderMissed) {
  ManualClock clock;
  const auto start = clock.Now();
  Timer t = clock.NewTicker(1s);
  clock.Advance(1s);
  EXPECT_EQ(t.C().try_recv(), start + 1s);
  // Ticks are due at 2s, 3s and 4s. The first fills the slot, the next two are dropped, and the
  // ticker is re-armed at 5s.
  clock.Advance(3s);  // three ticks, one slot
  EXPECT_EQ(t.C().try_recv(), start + 2s);
  EXPECT_EQ(t.C().try_recv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(t.C().try_recv(), start + 5s);
}

TEST(ManualClock, StoppedOrDestroyedTimersNeverFire) {
  ManualClock clock;
  Timer t = clock.NewTicker(1s);
  // A shared copy of the channel is kept so it can still be read after Stop.
  auto ch = t.chan();
  t.Stop();
  {
    Timer gone = clock.NewTimer(1s);
  }
  // Stop and destruction both cancel, so no timer is left armed.
  EXPECT_EQ(clock.Timers(), 0u);
  clock.Advance(5s);
  EXPECT_EQ(ch->try_recv(), std::nullopt);
}

TEST(ManualClock, ZeroDelayFiresAtOnce) {
  ManualClock clock;
  Timer t = clock.NewTimer(0s);
  // Schedule fires an already-due timer before it returns.
  EXPECT_EQ(t.C().try_recv(), clock.Now());
}

TEST(ManualClock, SleeperWakesWhenTimeIsMoved) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread s([&] {
    clock.Sleep(2s);
    woke = true;
  });
  // Without this, Advance could run before Sleep arms its timer, and the sleeper would never wake.
  clock.WaitForTimers(1);
  clock.Advance(1s);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  s.join();
  EXPECT_TRUE(woke);
}

TEST(ManualClock, NonPositiveTickerPeriodIsAFault) {
  ManualClock clock;
  EXPECT_THROW(clock.NewTicker(0s), process::Fault);
}

TEST(SystemClock, TimersFire) {
  Clock& clock = SystemClock();
  Timer t = clock.NewTimer(1ms);
  Timer tick = clock.NewTicker(1ms);
  EXPECT_TRUE(t.C().recv_for(30s).has_value());
  EXPECT_TRUE(tick.C().recv_for(30s).has_value());
  EXPECT_TRUE(tick.C().recv_for(30s).has_value());
  Timer now = clock.NewTimer(0s);
  EXPECT_TRUE(now.C().recv_for(30s).has_value());
}

TEST(SystemClock, NowIsWallClock) {
  auto d = SystemClock().Now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(d), 1min);
}

}  // namespace
}  // namespace zq::core::sync
