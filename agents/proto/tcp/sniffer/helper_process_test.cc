// The capture helper's kill and reap: the kill never reaches a pid that has
// been reaped (and so may belong to another process by now).
#include "agents/proto/tcp/sniffer/helper_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zq::agents::proto::tcp::sniffer {
namespace {

// A child that ends with status code at once, or (code < 0) only when killed.
pid_t Child(int code) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (code < 0) {
      for (;;) ::pause();
    }
    ::_exit(code);
  }
  return pid;
}

// The process state letter from /proc ('Z' for a zombie), or 0 if none.
char State(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(HelperProcess, RunningChildIsKilledAndReapedAsKilled) {
  const pid_t pid = Child(-1);
  ASSERT_GT(pid, 0);
  HelperProcess child(pid);
  int announced = 0;
  EXPECT_EQ(child.KillUnlessEnded(SIGKILL, [&] { announced++; }), HelperProcess::Kill::kSignalled);
  EXPECT_EQ(announced, 1);
  child.WaitEnded();
  const int status = child.Reap();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Once the end is noted the pid is still held (a zombie) until the reap, and
// from then on nothing is signalled, before or after the reap.
TEST(HelperProcess, EndedChildIsNeverSignalled) {
  const pid_t pid = Child(3);
  ASSERT_GT(pid, 0);
  HelperProcess child(pid);
  child.WaitEnded();
  EXPECT_EQ(State(pid), 'Z') << "the end is noted before the pid is given up";
  int announced = 0;
  EXPECT_EQ(child.KillUnlessEnded(SIGKILL, [&] { announced++; }), HelperProcess::Kill::kAlreadyEnded);
  const int status = child.Reap();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(State(pid), 0);
  EXPECT_EQ(child.KillUnlessEnded(SIGKILL, [&] { announced++; }), HelperProcess::Kill::kAlreadyEnded);
  EXPECT_EQ(announced, 0);
}

// The kill racing the wait and the reap: probed with signal 0, which fails
// with ESRCH exactly when the pid is no longer ours. Every probe must reach
// the child (alive or a zombie) or find its end noted.
TEST(HelperProcess, KillRacingTheReapNeverFindsTheReapedPid) {
  for (int round = 0; round < 50; round++) {
    const pid_t pid = Child(0);
    ASSERT_GT(pid, 0);
    HelperProcess child(pid);
    std::atomic<bool> reaped{false};
    std::thread waiter([&] {
      child.WaitEnded();
      child.Reap();
      reaped = true;
    });
    int failed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    HelperProcess::Kill k;
    while ((k = child.KillUnlessEnded(0)) != HelperProcess::Kill::kAlreadyEnded &&
           std::chrono::steady_clock::now() < deadline) {
      if (k == HelperProcess::Kill::kFailed) failed++;
    }
    waiter.join();
    ASSERT_EQ(failed, 0) << "round " << round << ": a probe found pid " << pid << " already reaped";
    ASSERT_EQ(k, HelperProcess::Kill::kAlreadyEnded);
    ASSERT_TRUE(reaped);
  }
}

}  // namespace
}  // namespace zq::agents::proto::tcp::sniffer
