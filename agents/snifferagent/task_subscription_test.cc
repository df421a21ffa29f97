// A task's tick subscription made when the task is started: the orderly
// stop (the ticker's finish signal) waits for a task that has not run yet.
#include <gtest/gtest.h>

#include <chrono>

#include "agents/snifferagent/wiring.h"
#include "core/sync/clock.h"

namespace zq::agents::snifferagent {
namespace {

using namespace std::chrono_literals;

// The ticker's own task may still read its clock after a test returns.
core::sync::ManualClock& Clock() {
  static auto* clock = new core::sync::ManualClock();
  return *clock;
}

TEST(TaskSubscription, TheStopWaitsForATaskThatHasNotRunYet) {
  auto ticker = core::varadede::New(1s, 1s, Clock());
  TaskSubscription subs(ticker, "SampleMetrics");
  EXPECT_TRUE(ticker->IsSubscribed("SampleMetrics")) << "subscribed before the task runs";
  ticker->Stop();
  EXPECT_FALSE(ticker->FinishCh()->IsSet()) << "the stop must wait for the task";

  // The task runs late: its ticks are closed, and its leaving ends the stop.
  auto sub = subs.Take();
  EXPECT_FALSE(sub->C()->recv());
  EXPECT_FALSE(ticker->FinishCh()->IsSet());
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->WaitFor(10s));
}

// A run after a fault subscribes anew under the same name, replacing the
// subscription the fault left behind.
TEST(TaskSubscription, ALaterRunSubscribesAnew) {
  auto ticker = core::varadede::New(1s, 1s, Clock());
  TaskSubscription subs(ticker, "SampleMetrics");
  auto first = subs.Take();
  auto again = subs.Take();
  EXPECT_NE(first, again);
  EXPECT_FALSE(first->C()->recv()) << "the replaced subscription's ticks are closed";
  first->Unsubscribe();  // touches nothing of the new one
  EXPECT_TRUE(ticker->IsSubscribed("SampleMetrics"));
  ticker->Stop();
  again->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->WaitFor(10s));
}

}  // namespace
}  // namespace zq::agents::snifferagent
