#include "keelhold/fault_rate.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zq::keelhold {
namespace {

using namespace std::chrono_literals;
using TimePoint = FaultRate::TimePoint;

const TimePoint kStart{std::chrono::seconds(1'700'000'000)};

// Feeds `n` faults spaced `gap` apart; returns the number of the fault that
// gave up, or 0 when none did.
uint64_t FaultsUntilGiveUp(FaultRate& r, int n, std::chrono::nanoseconds gap, TimePoint& now) {
  for (int i = 0; i < n; ++i) {
    now += gap;
    if (r.Record(now)) return r.Count();
  }
  return 0;
}

struct RateCase {
  const char* name;
  double limit;
  std::chrono::nanoseconds timeout;
  std::chrono::nanoseconds gap;
  int faults;
  uint64_t gives_up_at;  // 0: never
  TimePoint over_since;  // checked when it gives up
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class FaultRateCases : public ::testing::TestWithParam<RateCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, FaultRateCases,
    ::testing::Values(
        // The average warms up over ten faults, so fast faults start the
        // over-limit period at the eleventh and give up five seconds later.
        RateCase{"agent_options_every_100ms", 1, 5s, 100ms, 200, 61, kStart + 1100ms},
        RateCase{"every_2s_runs_forever", 1, 5s, 2s, 1000, 0, {}},
        RateCase{"fast_but_within_ten", 1, 1s, 1ns, 10, 0, {}},
        RateCase{"fast_from_eleventh", 1, 1s, 1ms, 2000, 1011, kStart + 11ms},
        // A negative limit is below any average, warm or not.
        RateCase{"negative_limit", -1, 1s, 500ms, 10, 3, kStart + 500ms},
        // Age 30 is the simple average, no warm-up: 2/s from the first fault.
        RateCase{"simple_average_age_30", 1, 30s, 500ms, 100, 61, kStart + 500ms}),
    [](const auto& info) { return info.param.name; });

TEST_P(FaultRateCases, GivesUpWhenAndOnlyWhenOverLongEnough) {
  const RateCase& c = GetParam();
  FaultRate r(c.limit, c.timeout, kStart);
  TimePoint now = kStart;
  EXPECT_EQ(FaultsUntilGiveUp(r, c.faults, c.gap, now), c.gives_up_at);
  if (c.gives_up_at != 0) {
    EXPECT_EQ(r.OverLimitSince(), c.over_since);
  }
}

TEST(FaultRate, AverageIsZeroForTheFirstTenFaults) {
  FaultRate r(1, 5s, kStart);
  TimePoint now = kStart;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(r.Record(now += 1ns));
    EXPECT_EQ(r.Average(), 0);
  }
  r.Record(now += 1ns);
  EXPECT_GT(r.Average(), 1);
}

TEST(FaultRate, EveryTwoSecondsSettlesNearHalf) {
  FaultRate r(1, 5s, kStart);
  TimePoint now = kStart;
  EXPECT_EQ(FaultsUntilGiveUp(r, 50, 2s, now), 0u);
  EXPECT_DOUBLE_EQ(r.Average(), 0.5);
}

TEST(FaultRate, FaultsWithTheSameTimeAddNothing) {
  FaultRate r(1, 1s, kStart);
  TimePoint now = kStart;
  FaultsUntilGiveUp(r, 11, 1s, now);
  double before = r.Average();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(r.Record(now));
  EXPECT_EQ(r.Average(), before);
  EXPECT_EQ(r.Count(), 111u);
}

TEST(FaultRate, SimpleAverageTakesItsFirstSample) {
  FaultRate r(100, 30s, kStart);
  r.Record(kStart + 250ms);
  EXPECT_DOUBLE_EQ(r.Average(), 4);
}

TEST(FaultRate, DroppingUnderTheLimitStartsTheTimeOutAfresh) {
  FaultRate r(1, 5s, kStart);
  TimePoint now = kStart;
  EXPECT_EQ(FaultsUntilGiveUp(r, 11, 900ms, now), 0u);  // warm, 1.11/s: over
  TimePoint first_over = r.OverLimitSince();
  EXPECT_EQ(first_over, now);
  EXPECT_EQ(FaultsUntilGiveUp(r, 1, 2s, now), 0u);  // 0.5/s pulls it under
  EXPECT_LT(r.Average(), 1);
  TimePoint resumed = now;
  uint64_t at = FaultsUntilGiveUp(r, 200, 100ms, now);
  EXPECT_EQ(r.OverLimitSince(), resumed + 100ms);
  EXPECT_EQ(at, 12u + 51u) << "five seconds after the new over-limit start";
}

// By design, a burst that drives the average far over the limit cannot
// be followed by a recovery within the time-out: slow faults decay it too
// slowly, so the first fault after the time-out gives up.
TEST(FaultRate, SlowFaultAfterAHardBurstStillGivesUp) {
  FaultRate r(1, 5s, kStart);
  TimePoint now = kStart;
  EXPECT_EQ(FaultsUntilGiveUp(r, 40, 100ms, now), 0u);
  EXPECT_EQ(FaultsUntilGiveUp(r, 1, 20s, now), 41u);
}

TEST(FaultRate, GiveUpText) {
  setenv("TZ", "UTC", 1);
  tzset();
  FaultRate r(1, 5s, kStart);
  TimePoint now = kStart;
  ASSERT_EQ(FaultsUntilGiveUp(r, 100, 100ms, now), 61u);
  EXPECT_EQ(r.GiveUpText(), "giving up after 61 errors at 10.00/sec since 2023-11-14 22:13:21.1 +0000 UTC");
}

TEST(FormatTime, FractionWithoutTrailingZeros) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTime(kStart), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(FormatTime(kStart + 120ms), "2023-11-14 22:13:20.12 +0000 UTC");
  EXPECT_EQ(FormatTime(kStart + 1ns), "2023-11-14 22:13:20.000000001 +0000 UTC");
}

}  // namespace
}  // namespace zq::keelhold
