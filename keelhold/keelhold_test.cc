/*
 * Tests Run's fault count, its option defaults, stack logging and retry delay, using a manual
 * clock where time matters, and its exit status on giving up in a death test.
 */
#include "keelhold/keelhold.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "process/fault.h"

// Kept out of line so that its name shows up in the thrower's stack, which the PrintStack test
// searches for.
__attribute__((noinline)) void ZqKeelholdTestFaultyStep() { throw zq::process::Fault("boom"); }

namespace zq::keelhold {
namespace {

using namespace std::chrono_literals;

TEST(Run, ReturnsTheFaultCountWhenTheFunctionReturns) {
  int calls = 0;
  // Three throws and then a normal return: Run reports 3 faults while the function is called 4
  // times.
  EXPECT_EQ(keelhold::Run([&] {
              if (++calls <= 3) throw std::runtime_error("not yet");
            }),
            3u);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(keelhold::Run([] {}), 0u);
}

TEST(Run, ZeroRateLimitCountsAsOne) {
  // Every two seconds is 0.5/s: over a limit of 0, under the default of 1.
  sync::ManualClock clock;
  int calls = 0;
  uint64_t faults = keelhold::Run(
      [&] {
        // Forty faults 2s apart average 0.5/s, under the defaulted limit of 1, so Run returns once
        // the function stops throwing.
        if (++calls > 40) return;
        clock.Advance(2s);
        throw process::Fault("slow fault");
      },
      RunOptions{.RateLimit = 0, .Timeout = 5s, .Clock = &clock});
  EXPECT_EQ(faults, 40u);
}

TEST(Run, PrintStackLogsTheFaultAndTheThrowersStack) {
  std::vector<std::string> lines;
  int calls = 0;
  keelhold::Run(
      [&] {
        if (++calls == 1) ZqKeelholdTestFaultyStep();
      },
      RunOptions{.PrintStack = true, .Logger = [&](std::string_view s) { lines.emplace_back(s); }});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[keelhold] boom\n", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("ZqKeelholdTestFaultyStep"), std::string::npos) << lines[0];
}

TEST(Run, DefaultLoggerWritesALineOnStandardError) {
  int calls = 0;
  ::testing::internal::CaptureStderr();
  keelhold::Run([&] { if (++calls == 1) throw process::Fault("to stderr"); }, RunOptions{.PrintStack = true});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[keelhold] to stderr\n", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(Run, QuietWithoutPrintStack) {
  int calls = 0;
  ::testing::internal::CaptureStderr();
  // RunOptions{} installs the standard-error logger, but PrintStack is false, so nothing is
  // written.
  keelhold::Run([&] { if (++calls == 1) throw process::Fault("quiet"); }, RunOptions{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Run, RetryDelayPausesOnTheClock) {
  sync::ManualClock clock;
  const auto start = clock.Now();
  int calls = 0;
  // Each pass waits until Run's retry sleep has registered a timer and then advances the clock
  // 1.5s, one pass per fault, so both sleeps end; 2 × 1.5s gives the 3s checked below.
  std::thread mover([&] {
    for (int i = 0; i < 2; ++i) {
      clock.WaitForTimers(1);
      clock.Advance(1500ms);
    }
  });
  uint64_t faults = keelhold::Run(
      [&] {
        if (++calls <= 2) throw process::Fault("again");
      },
      RunOptions{.RetryDelay = 1500ms, .Clock = &clock});
  mover.join();
  EXPECT_EQ(faults, 2u);
  EXPECT_EQ(clock.Now(), start + 3s);
}

class RunDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the death-test body in a freshly started process instead of a plain
  // fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunDeathTest, GivingUpEndsTheProcessWithStatus2) {
  EXPECT_EXIT(
      {
        sync::ManualClock clock;
        keelhold::Run(
            [&] {
              // Gaps of 100ms give 10/s: the average warms up over ten faults, the eleventh opens
              // the over-limit period and fault 61 comes five seconds later.
              clock.Advance(100ms);
              throw process::Fault("fault every 100ms");
            },
            RunOptions{.RateLimit = 1, .Timeout = 5s, .Clock = &clock});
      },
      ::testing::ExitedWithCode(kGiveUpStatus),
      "panic: giving up after 61 errors at 10.00/sec since 2023-11-1[45] ");
}

}  // namespace
}  // namespace zq::keelhold
