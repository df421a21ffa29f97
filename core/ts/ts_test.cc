/*
 * Checks Ts rounding, the MD5 spread against fixed reference values, and the 32-bit cuts made when
 * converting from clocks.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include "process/fault.h"

namespace zq::core::ts {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The cases include t = 0, t already a multiple (Ceil returns t) and n = 1, where both roundings
// return t.
TEST(TsTest, FloorAndCeil) {
  struct Case {
    uint32_t t, n, floor, ceil;
  } cases[] = {
      {0, 60, 0, 0},       {59, 60, 0, 60},  {60, 60, 60, 60}, {61, 60, 60, 120},
      {1700000027, 60, 1699999980, 1700000040}, {7, 1, 7, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ts(c.t).Floor(c.n), Ts(c.floor)) << c.t << " " << c.n;
    EXPECT_EQ(Ts(c.t).Ceil(c.n), Ts(c.ceil)) << c.t << " " << c.n;
  }
  EXPECT_THROW(Ts(5).Floor(0), process::Fault);
  EXPECT_THROW(Ts(5).Ceil(0), process::Fault);
}

// Reference values: MD5 of (t + seed) as 4 big-endian bytes, first 4 bytes
// of the digest big-endian, mod span.
TEST(TsTest, RandomlyWithinNextIsTheMd5Spread) {
  struct Case {
    uint32_t t;
    std::optional<uint32_t> seed;
    uint32_t span, want;
  } cases[] = {
      {1700000000, std::nullopt, 60, 1700000027},
      {1700000000, 7, 60, 1700000052},
      {0, std::nullopt, 1000, 564},
      {4294967295u, 1, 3600, 2563},  // the seed addition and the result wrap
      {1700000000, 7, 1, 1700000000},
      {123, std::nullopt, 1, 123},
  };
  // The second check calls twice with the same arguments: the result depends only on t, seed and
  // span. With span 1 it is always t.
  for (const Case& c : cases) {
    EXPECT_EQ(Ts(c.t).RandomlyWithinNext(c.span, c.seed), Ts(c.want)) << c.t;
    EXPECT_EQ(Ts(c.t).RandomlyWithinNext(c.span, c.seed), Ts(c.t).RandomlyWithinNext(c.span, c.seed));
  }
  EXPECT_THROW(Ts(1).RandomlyWithinNext(0), process::Fault);
}

// Covers 500 consecutive seconds with a fixed seed; all of them sit far below 2^32, so no wrap can
// move a result below t.
TEST(TsTest, RandomlyWithinNextStaysInSpan) {
  for (uint32_t t = 1700000000; t < 1700000500; ++t) {
    Ts r = Ts(t).RandomlyWithinNext(60, 99);
    EXPECT_GE(r.sec, t);
    EXPECT_LT(r.sec, t + 60);
  }
}

// FromTime drops a 999 ms fraction, Now drops the manual clock's 600 ms, and the result is
// compared with the real system clock.
TEST(TsTest, TimeConversions) {
  EXPECT_EQ(FromTime(system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(999)),
            Ts(1700000000));
  EXPECT_EQ(FromTime(system_clock::time_point(seconds(0x1'0000'0005LL))), Ts(5));  // cut to 32 bits
  EXPECT_EQ(Ts(1700000000).Time(), system_clock::time_point(seconds(1700000000)));
  sync::ManualClock clock(sync::Clock::TimePoint(seconds(1234)) + std::chrono::milliseconds(600));
  EXPECT_EQ(Now(clock), Ts(1234));
  const uint32_t real = Now().sec;
  const auto sys = static_cast<uint32_t>(
      std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  // sys is read after real, so the unsigned difference is 0, or 1 when a second boundary falls
  // between the two reads.
  EXPECT_LE(sys - real, 1u);
}

}  // namespace
}  // namespace zq::core::ts
