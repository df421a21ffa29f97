/*
 * Tests that blocking waits and contended kit locks reach the installed hooks, and that a task
 * shows in the live list while it runs and adds one to the start counts. The fixture zeroes the
 * counters and installs the counting wait hook before each test, and removes both hooks after it.
 */
#include "core/sync/profiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/sync/chan.h"
#include "core/sync/event.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "core/sync/wait_group.h"

namespace zq::core::sync::profiling {
namespace {

using namespace std::chrono_literals;

// One counter per WaitKind, indexed by the enumerator's value; the five kinds need five slots.
std::atomic<int> waits[5];
std::atomic<int> locks{0};

void CountWait(WaitKind kind, std::chrono::nanoseconds waited) {
  if (waited.count() >= 0) ++waits[static_cast<int>(kind)];
}
void CountLock(std::chrono::nanoseconds) { ++locks; }

class ProfilingHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& w : waits) w = 0;
    locks = 0;
    SetWaitHook(&CountWait);
  }
  void TearDown() override {
    // Cleared so that later tests do not report into these counters.
    SetWaitHook(nullptr);
    SetLockHook(nullptr);
  }
  int Waits(WaitKind k) { return waits[static_cast<int>(k)].load(); }
};

// Only waits that block are reported, each once, by kind.
TEST_F(ProfilingHooksTest, BlockingWaitsAreReported) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.send(1));  // room: no wait
  EXPECT_EQ(ch.recv(), 1);  // item there: no wait
  EXPECT_EQ(Waits(WaitKind::kChanSend) + Waits(WaitKind::kChanRecv), 0);

  // The 20 ms sleep lets the main thread's recv find the queue empty and block, giving one receive
  // wait.
  auto later = StartTask("later", [&] {
    std::this_thread::sleep_for(20ms);
    ch.send(2);
  });
  EXPECT_EQ(ch.recv(), 2);
  later.Join();
  EXPECT_EQ(Waits(WaitKind::kChanRecv), 1);

  Chan<int> rendezvous(0);
  auto taker = StartTask("taker", [&] { rendezvous.recv(); });
  EXPECT_TRUE(rendezvous.send(3));
  taker.Join();
  // At least one, not exactly one: how often the rendezvous send waits depends on timing.
  EXPECT_GE(Waits(WaitKind::kChanSend), 1);

  Event ev;
  auto firer = StartTask("firer", [&] {
    std::this_thread::sleep_for(10ms);
    ev.Fire();
  });
  ev.Wait();
  firer.Join();
  ev.Wait();  // set: no wait
  EXPECT_EQ(Waits(WaitKind::kEvent), 1);

  WaitGroup wg;
  wg.Add(1);
  auto doner = StartTask("doner", [&] {
    std::this_thread::sleep_for(10ms);
    wg.Done();
  });
  wg.Wait();
  doner.Join();
  EXPECT_EQ(Waits(WaitKind::kWaitGroup), 1);

  Chan<int> quiet(1);
  // Nothing arrives, so the select blocks for the full 5 ms and reports one select wait.
  EXPECT_EQ(Select().Recv(quiet, [](std::optional<int>) {}).WaitFor(5ms), Select::kTimeout);
  EXPECT_EQ(Waits(WaitKind::kSelect), 1);

  // Unhooked: nothing is reported.
  SetWaitHook(nullptr);
  // This receive blocks too, but with no hook installed the count stays at the earlier 1.
  EXPECT_FALSE(quiet.recv_for(2ms));
  EXPECT_EQ(Waits(WaitKind::kChanRecv), 1);
}

TEST_F(ProfilingHooksTest, ContendedLocksAreReported) {
  SetLockHook(&CountLock);
  Chan<int> ch(8);
  std::vector<Task> tasks;
  for (int t = 0; t < 3; ++t) {
    tasks.push_back(StartTask("contend", [&] {
      // The three tasks call into one queue 100000 times each, so some lock acquisitions should
      // find it held.
      for (int i = 0; i < 50000; ++i) {
        ch.try_send(i);
        ch.try_recv();
      }
    }));
  }
  for (auto& t : tasks) t.Join();
  EXPECT_GT(locks.load(), 0);
}

TEST(ProfilingTasksTest, LiveTasksAndStarts) {
  Event release;
  auto has = [](const std::string& name) {
    for (auto& t : LiveTasks()) {
      if (t.name == name && t.tid > 0 && !t.startStack.empty()) return true;
    }
    return false;
  };
  int64_t before = 0;
  for (auto& s : TaskStarts()) before += s.count;
  auto task = StartTask("listed-task", [&] { release.Wait(); });
  // Polled for up to 200 ms in 1 ms steps, as the task may be listed only after StartTask returns.
  for (int i = 0; i < 200 && !has("listed-task"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(has("listed-task"));
  release.Fire();
  task.Join();
  EXPECT_FALSE(has("listed-task"));
  int64_t after = 0;
  for (auto& s : TaskStarts()) after += s.count;
  EXPECT_EQ(after, before + 1);
}

}  // namespace
}  // namespace zq::core::sync::profiling
