#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

#include <thread>

namespace zq::core::uptime {
namespace {

using std::chrono::seconds;

// The counter only moves with the clock: 1 until the second tick, then one
// per tick (a tick that finds the task still busy is dropped, never
// double-counted).
TEST(UptimeTest, CountsTicksAfterTheFirst) {
  static auto* clock = new sync::ManualClock();  // outlives the task
  EXPECT_EQ(GetUptimeSeconds(), 1u);
  StartUptimeTask(*clock);
  StartUptimeTask(*clock);  // once only
  clock->WaitForTimers(1);
  EXPECT_EQ(clock->Timers(), 1u);
  clock->Advance(seconds(1));
  int advances = 1;
  while (GetUptimeSeconds() < 3 && advances < 3000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->Advance(seconds(1));
    ++advances;
  }
  EXPECT_GE(GetUptimeSeconds(), 3u);
  EXPECT_LE(GetUptimeSeconds(), static_cast<uint32_t>(advances));
}

}  // namespace
}  // namespace zq::core::uptime
