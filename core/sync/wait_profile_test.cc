#include "core/sync/wait_profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/sync/chan.h"
#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "core/sync/task_registry.h"
#include "core/sync/wait_group.h"

namespace zq::core::sync {
namespace {

using namespace std::chrono_literals;

// What the test recorder has seen.
std::atomic<int64_t> blocks{0}, mutexes{0};
std::atomic<int64_t> blockDelay{0}, mutexCount{0};

void TestRecorder(WaitProfile which, double count, int64_t delay) {
  if (which == WaitProfile::kBlock) {
    blocks.fetch_add(1);
    blockDelay.fetch_add(delay);
  } else {
    mutexes.fetch_add(1);
    mutexCount.fetch_add(static_cast<int64_t>(count));
  }
}

class WaitProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWaitRecorder(TestRecorder);
    blocks = mutexes = blockDelay = mutexCount = 0;
  }
  void TearDown() override {
    SetBlockProfileRate(0);
    SetMutexProfileFraction(0);
  }
};

// One wait of each kind that blocks until another thread acts after a
// short pause. Under load the other thread may act before the wait starts,
// so the callers repeat a bounded number of times until a wait did block.
struct BlockingWait {
  const char* name;
  std::function<void()> run;
};

std::vector<BlockingWait> BlockingWaits() {
  auto later = [](std::function<void()> act) {
    return std::thread([act = std::move(act)] {
      std::this_thread::sleep_for(2ms);
      act();
    });
  };
  return {
      {"Chan recv",
       [later] {
         Chan<int> ch(4);
         auto t = later([&] { ch.send(1); });
         ch.recv();
         t.join();
       }},
      {"Chan recv_for",
       [later] {
         Chan<int> ch(4);
         auto t = later([&] { ch.send(1); });
         ch.recv_for(10s);
         t.join();
       }},
      {"Chan send on a full queue",
       [later] {
         Chan<int> ch(1);
         ch.send(0);
         auto t = later([&] { ch.recv(); });
         ch.send(1);
         t.join();
       }},
      {"rendezvous send",
       [later] {
         Chan<int> ch(0);
         auto t = later([&] { ch.recv(); });
         ch.send(1);
         t.join();
       }},
      {"Select",
       [later] {
         Chan<int> ch(4);
         Event stop;
         auto t = later([&] { ch.send(1); });
         Select().Recv(ch, [](std::optional<int>) {}).On(stop, [] {}).WaitFor(10s);
         t.join();
       }},
      {"Event Wait",
       [later] {
         Event ev;
         auto t = later([&] { ev.Fire(); });
         ev.Wait();
         t.join();
       }},
      {"WaitGroup Wait",
       [later] {
         WaitGroup wg;
         wg.Add(1);
         auto t = later([&] { wg.Done(); });
         wg.Wait();
         t.join();
       }},
  };
}

// Runs `fn` until the counter moves (bounded); true when it did.
bool UntilCounted(const std::atomic<int64_t>& counter, const std::function<void()>& fn) {
  const int64_t before = counter.load();
  for (int i = 0; i < 50; ++i) {
    fn();
    if (counter.load() > before) return true;
  }
  return false;
}

// A lock taken while another thread holds it; the holder lets go after a
// pause.
void ContendedLock(Mutex& mu) {
  mu.lock();
  std::thread t([&] {
    mu.lock();
    mu.unlock();
  });
  std::this_thread::sleep_for(2ms);
  mu.unlock();
  t.join();
}

TEST_F(WaitProfileTest, OffRecordsNothing) {
  EXPECT_EQ(BlockProfileRate(), 0);
  EXPECT_EQ(MutexProfileFraction(), 0);
  for (const auto& w : BlockingWaits()) w.run();
  Mutex mu;
  for (int i = 0; i < 5; ++i) ContendedLock(mu);
  EXPECT_EQ(blocks.load(), 0);
  EXPECT_EQ(mutexes.load(), 0);
}

TEST_F(WaitProfileTest, EveryKindOfBlockingWaitIsRecorded) {
  EXPECT_EQ(SetBlockProfileRate(1), 0);
  for (const auto& w : BlockingWaits()) {
    EXPECT_TRUE(UntilCounted(blocks, w.run)) << w.name;
  }
  EXPECT_GT(blockDelay.load(), 0);
  EXPECT_EQ(mutexes.load(), 0) << "the mutex profile is off";
  EXPECT_EQ(SetBlockProfileRate(0), 1);
}

TEST_F(WaitProfileTest, WaitsThatDoNotBlockAreNotRecorded) {
  SetBlockProfileRate(1);
  Chan<int> ch(4);
  ch.send(1);
  ch.recv();                                // an item was there
  ch.try_recv();                            // never blocks
  ch.recv_for(0ns);                         // no time to wait
  Select().Recv(ch, [](std::optional<int>) {}).WaitFor(0ns);
  Event ev;
  ev.WaitFor(0ns);
  ev.Fire();
  ev.Wait();                                // already set
  WaitGroup wg;
  wg.Wait();                                // already zero
  ch.close();
  ch.recv();                                // closed: returns at once
  EXPECT_EQ(blocks.load(), 0);
}

TEST_F(WaitProfileTest, ContendedLocks) {
  Mutex mu;
  // Uncontended locks are never recorded.
  SetBlockProfileRate(1);
  SetMutexProfileFraction(1);
  for (int i = 0; i < 10; ++i) {
    std::lock_guard<Mutex> g(mu);
  }
  EXPECT_EQ(blocks.load() + mutexes.load(), 0);
  // A contended lock is a block event and a mutex event.
  EXPECT_TRUE(UntilCounted(mutexes, [&] { ContendedLock(mu); }));
  EXPECT_GT(blocks.load(), 0);
  EXPECT_EQ(mutexCount.load(), mutexes.load()) << "fraction 1: each counts once";

  // Fraction 10: one in ten on average, each counted ten times.
  EXPECT_EQ(SetMutexProfileFraction(10), 1);
  SetBlockProfileRate(0);
  mutexes = mutexCount = 0;
  EXPECT_TRUE(UntilCounted(mutexes, [&] {
    for (int i = 0; i < 10; ++i) ContendedLock(mu);
  }));
  EXPECT_EQ(mutexCount.load(), 10 * mutexes.load());

  // Switched off: nothing more.
  SetMutexProfileFraction(0);
  mutexes = 0;
  for (int i = 0; i < 5; ++i) ContendedLock(mu);
  EXPECT_EQ(mutexes.load(), 0);
}

// Waits and locks on many threads while the profiles are switched on and
// off under them: the ThreadSanitizer build checks the hooks for races.
TEST_F(WaitProfileTest, SwitchingWhileThreadsWaitAndContend) {
  Chan<int> ch(2);
  Mutex mu;
  int guarded = 0;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) ch.send(i);
    });
  }
  // One consumer receives directly, the other through a select.
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < 2000; ++i) {
        if (c == 0) {
          ch.recv();
        } else {
          bool got = false;
          for (int k = 0; k < 100 && !got; ++k) Select().Recv(ch, [&](std::optional<int>) { got = true; }).WaitFor(1s);
        }
        std::lock_guard<Mutex> g(mu);
        ++guarded;
      }
    });
  }
  std::thread switcher([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      SetBlockProfileRate(i % 2 ? 10 : 0);
      SetMutexProfileFraction(i % 3 ? 1 : 0);
      std::this_thread::sleep_for(100us);
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  switcher.join();
  std::lock_guard<Mutex> g(mu);
  EXPECT_EQ(guarded, 4000);
}

// The registry behind the task profiles.
[[gnu::noinline]] Task StartRegistryProbe(Event& release) {
  return StartTask("registry-probe", [&release] { release.Wait(); });
}

// Starts `n` probes from one call site: a loop the compiler cannot unroll
// or peel into several.
[[gnu::noinline]] void StartProbesFromOneSite(Event& release, int n) {
  volatile int left = n;
  while (left > 0) {
    StartRegistryProbe(release).Join();
    left = left - 1;
  }
}

TEST(TaskRegistry, ListsRunningTasksAndCountsStarts) {
  auto countStarts = [] {
    int64_t n = 0;
    for (const auto& s : TaskStarts()) {
      if (s.name == "registry-probe") n += s.count;
    }
    return n;
  };
  auto running = [] {
    int n = 0;
    for (const auto& t : RunningTasks()) n += t.name == "registry-probe";
    return n;
  };
  const int64_t startsBefore = countStarts();
  auto tasks = RunningTasks();
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks[0].name, "main");
  EXPECT_EQ(tasks[0].tid, getpid());

  Event release;
  Task t = StartRegistryProbe(release);
  // Listed once its thread runs (bounded poll).
  for (int i = 0; i < 500 && running() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(running(), 1);
  for (const auto& r : RunningTasks()) {
    if (r.name != "registry-probe") continue;
    EXPECT_GT(r.tid, 0);
    EXPECT_NE(r.tid, getpid());
    EXPECT_FALSE(r.creator.empty());
  }
  release.Fire();
  t.Join();
  EXPECT_EQ(running(), 0) << "an ended task is no longer listed";
  EXPECT_EQ(countStarts(), startsBefore + 1) << "its start stays counted";

  // The same starting stack counts up rather than adding an entry.
  auto entries = [] {
    size_t n = 0;
    for (const auto& s : TaskStarts()) n += s.name == "registry-probe";
    return n;
  };
  Event again;
  again.Fire();
  const size_t entriesBefore = entries();
  StartProbesFromOneSite(again, 3);
  EXPECT_EQ(entries(), entriesBefore + 1);
  EXPECT_EQ(countStarts(), startsBefore + 4);
}

}  // namespace
}  // namespace zq::core::sync
