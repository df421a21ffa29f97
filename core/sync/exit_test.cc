// Death tests: how the process ends. Each runs in a fresh child.
#include "process/exit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "core/sync/event.h"
#include "core/sync/process.h"
#include "core/sync/task.h"

namespace zq::core::sync {
namespace {

// The marker in standard error proves the flush hook ran.
void WriteFlushed() { process::WriteStderr("log flushed\n"); }

// Simulates a flush that never returns.
void FlushForever() {
  process::WriteStderr("flush stuck\n");
  for (;;) pause();
}

// The death-test statement catches exceptions itself, so a fault leaves
// "main" through a noexcept frame, as one escaping main() would.
void EscapeMain(void (*body)()) noexcept { body(); }

class ExitDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, which is needed because
  // these tests start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitDeathTest, ExitProcessFlushesThenExitsWithTheStatus) {
  EXPECT_EXIT(
      {
        process::SetExitFlushHook(WriteFlushed);
        process::ExitProcess(7);
      },
      ::testing::ExitedWithCode(7), "log flushed");
}

// The pattern requires the PANIC line before "log flushed", so the message is written before the
// flush.
TEST_F(ExitDeathTest, UncaughtFaultOnMainIsStatus125NotAbort) {
  EXPECT_EXIT(
      {
        PrepareProcess();
        process::SetExitFlushHook(WriteFlushed);
        EscapeMain([] { throw process::Fault("main went wrong"); });
      },
      ::testing::ExitedWithCode(kMainFaultStatus), "PANIC: main went wrong(.|\n)*log flushed");
}


// std::runtime_error is not a Fault, and no flush hook is set. The terminate handler still gives
// 125.
TEST_F(ExitDeathTest, NoexceptViolationIsStatus125) {
  EXPECT_EXIT(
      {
        PrepareProcess();
        EscapeMain([] { throw std::runtime_error("escaped noexcept"); });
      },
      ::testing::ExitedWithCode(kMainFaultStatus), "PANIC: escaped noexcept");
}

// The expected status shows that the fault in the task ends the process, and ExitProcess(0) is
// never reached.
TEST_F(ExitDeathTest, FaultEscapingATaskIsStatus2WithItsStack) {
  EXPECT_EXIT(
      {
        PrepareProcess();
        StartTask("doomed", [] { throw process::Fault("task went wrong"); }).Join();
        process::ExitProcess(0);
      },
      ::testing::ExitedWithCode(kTaskFaultStatus), "panic in task doomed: task went wrong\n.*");
}

// ExitProcess(4) runs on this thread and enters FlushForever. The task's call arrives at 50 ms,
// while that flush is stuck.
TEST_F(ExitDeathTest, StuckFlushCannotKeepTheProcessAlive) {
  EXPECT_EXIT(
      {
        process::SetExitFlushHook(FlushForever);
        StartTask("second", [] {
          // Arrives while the first exit is stuck in its flush.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          process::ExitProcess(3);
        });
        process::ExitProcess(4);
      },
      ::testing::ExitedWithCode(4), "flush stuck");
}

// The blocked SIGTERM and SIGHUP stay pending instead of ending the process. The write to a closed
// pipe returns EPIPE rather than raising SIGPIPE. Statuses 10 to 12 show which check failed.
TEST_F(ExitDeathTest, StopSignalsAreBlockedAndSigpipeIgnored) {
  EXPECT_EXIT(
      {
        PrepareProcess();
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGHUP);
        int fds[2];
        if (pipe(fds) != 0) process::ExitProcess(10);
        close(fds[0]);
        if (write(fds[1], "x", 1) != -1 || errno != EPIPE) process::ExitProcess(11);
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, SIGTERM) || !sigismember(&pending, SIGHUP)) process::ExitProcess(12);
        process::ExitProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zq::core::sync
