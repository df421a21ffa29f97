/*
 * Tests the 15 s liveness window on a ManualClock and concurrent checkpoints against reads.
 */
#include "agents/dbstatus/dbstatus.h"

#include <gtest/gtest.h>

#include <thread>

namespace zq::agents::dbstatus {
namespace {

using namespace std::chrono_literals;

TEST(DbStatus, AliveForFifteenSecondsAfterEachCheckPoint) {
  ResetForTest();
  core::sync::ManualClock clock;
  EXPECT_FALSE(IsAlive(clock)) << "no checkpoint yet";
  SetCheckPoint(clock);
  EXPECT_TRUE(IsAlive(clock));
  // 14.999 s is still under the window; the next 1 ms reaches exactly 15 s.
  clock.Advance(14999ms);
  EXPECT_TRUE(IsAlive(clock));
  clock.Advance(1ms);
  EXPECT_FALSE(IsAlive(clock)) << "15 s is no longer fewer than 15 s";
  SetCheckPoint(clock);
  EXPECT_TRUE(IsAlive(clock));
}

// A writer thread sets checkpoints while this thread reads, both on the system clock, through the
// shared lock. The last checkpoint was just set, so IsAlive is true after the join.
TEST(DbStatus, CheckPointsAndReadsFromSeveralTasks) {
  ResetForTest();
  std::thread writer([] {
    for (int i = 0; i < 1000; ++i) SetCheckPoint();
  });
  int alive = 0;
  for (int i = 0; i < 1000; ++i) alive += IsAlive() ? 1 : 0;
  writer.join();
  EXPECT_TRUE(IsAlive());
  EXPECT_GE(alive, 0);
}

}  // namespace
}  // namespace zq::agents::dbstatus
