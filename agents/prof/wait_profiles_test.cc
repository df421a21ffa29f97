// The wait recorder under load: tasks hand items over and contend for a
// lock while the block and mutex profiles are started, written and stopped
// beside them (the ThreadSanitizer build checks the recorder's table).
#include "agents/prof/wait_profiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/sync/chan.h"
#include "core/sync/mutex.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "core/sync/wait_profile.h"

namespace zq::agents::prof {
namespace {

using core::sync::WaitProfile;

TEST(WaitRecorderTest, ProfilesSwitchedAndWrittenWhileTasksWait) {
  core::sync::Chan<int> ch(1);
  core::sync::Mutex mu;
  int64_t guarded = 0;
  std::atomic<bool> stop{false};
  std::vector<core::sync::Task> tasks;
  for (int t = 0; t < 2; ++t) {
    tasks.push_back(core::sync::StartTask("sender", [&] {
      for (int i = 0; !stop.load() && i < 200000; ++i) ch.send(i);
    }));
    tasks.push_back(core::sync::StartTask("receiver", [&] {
      for (int i = 0; !stop.load() && i < 200000; ++i) {
        // Direct receives and selects in turn: both kinds of wait feed the profile.
        bool got = false;
        if (i % 2 == 0) {
          got = ch.recv_for(std::chrono::milliseconds(10)).has_value();
        } else {
          core::sync::Select().Recv(ch, [&](std::optional<int> v) { got = v.has_value(); }).WaitFor(std::chrono::milliseconds(10));
        }
        if (!got) continue;
        std::lock_guard<core::sync::Mutex> g(mu);
        ++guarded;
      }
    }));
  }
  for (int round = 0; round < 5; ++round) {
    StartWaitProfile(WaitProfile::kBlock);
    StartWaitProfile(WaitProfile::kMutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(WriteWaitProfile(WaitProfile::kBlock).ok());
    EXPECT_TRUE(WriteWaitProfile(WaitProfile::kMutex).ok());
    StopWaitProfile(WaitProfile::kBlock);
    StopWaitProfile(WaitProfile::kMutex);
  }
  stop = true;
  ch.close();
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(core::sync::BlockProfileRate(), 0);
  EXPECT_EQ(core::sync::MutexProfileFraction(), 0);
  std::lock_guard<core::sync::Mutex> g(mu);
  EXPECT_GT(guarded, 0);
}

}  // namespace
}  // namespace zq::agents::prof
