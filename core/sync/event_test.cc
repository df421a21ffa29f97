/*
 * These tests cover the sync primitives' contracts. They check that Event fires once and wakes
 * every waiter, and that WaitGroup counts tasks, times out and faults on a negative count. They
 * also check Task's thread naming and its scheduling policy, which stays per thread.
 */
#include "core/sync/event.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "core/sync/task.h"
#include "core/sync/wait_group.h"
#include "process/fault.h"

namespace zq::core::sync {
namespace {

using namespace std::chrono_literals;

TEST(Event, FiresOnceAndWakesEveryWaiter) {
  Event ev;
  EXPECT_FALSE(ev.IsSet());
  // An unset event with a timeout returns false.
  EXPECT_FALSE(ev.WaitFor(1ms));
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  // The comma runs Wait first, so each thread counts only after it has woken.
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { ev.Wait(), ++woke; });
  EXPECT_TRUE(ev.Fire());
  EXPECT_FALSE(ev.Fire());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(ev.WaitFor(0ms));
}

TEST(WaitGroup, WaitsForEveryTask) {
  WaitGroup wg;
  // A group with a zero count is already done.
  EXPECT_TRUE(wg.WaitFor(0ms)) << "an empty group is done";
  std::atomic<int> done{0};
  wg.Add(3);
  std::vector<Task> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(StartTask("wg" + std::to_string(i), [&] {
      ++done;
      wg.Done();
    }));
  }
  wg.Wait();
  EXPECT_EQ(done, 3);
  for (auto& t : tasks) t.Join();
}

TEST(WaitGroup, PendingWorkTimesOutAndNegativeCountIsAFault) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(1ms));
  wg.Done();
  // A Done that would take the count below zero throws.
  EXPECT_THROW(wg.Done(), process::Fault);
  EXPECT_TRUE(wg.WaitFor(0ms));
}

TEST(Task, RunsOnItsOwnNamedThread) {
  std::string name, os_name;
  std::thread::id id;
  Task t = StartTask("a-long-task-name-over-15", [&] {
    name = CurrentTaskName();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    id = std::this_thread::get_id();
  });
  t.Join();
  EXPECT_EQ(name, "a-long-task-name-over-15");
  // The OS thread name is cut to 15 characters, the pthread limit, while CurrentTaskName keeps the
  // full name.
  EXPECT_EQ(os_name, "a-long-task-nam");
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(CurrentTaskName(), "main");
}

// The policy belongs to the task that asked for it alone: the task that
// started it keeps its own.
TEST(Task, DeferWakeUpsChangesOnlyTheCallingTask) {
  // The caller's policy is recorded first, to show later that it is unchanged.
  const int before = sched_getscheduler(0);
  int inside = -1;
  bool deferred = false;
  Task t = StartTask("deferred", [&] {
    deferred = DeferWakeUps();
    inside = sched_getscheduler(0);
  });
  t.Join();
  ASSERT_TRUE(deferred);
  EXPECT_EQ(inside, SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), before);
}

}  // namespace
}  // namespace zq::core::sync
