#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/sync/chan.h"
#include "core/sync/process.h"
#include "core/sync/task.h"
#include "process/fault.h"

namespace zq::core::signals {
namespace {

// One process-wide signal loop, so the steps share one test.
TEST(SignalsTest, QueueOfOneSlotSelfInterruptAndRealSignals) {
  sync::PrepareProcess();  // stop signals blocked before any thread starts
  EXPECT_FALSE(SelfInterrupt());

  auto got = std::make_shared<sync::Chan<int>>(16);
  auto release = std::make_shared<sync::Chan<int>>(16);
  sync::StartTask("signals", [got, release] {
    HandleStandardSignals([got, release](int sig) {
      got->send(sig);
      release->recv();  // busy until the test lets it go
    });
  });

  // The queue exists once the loop has started.
  bool queued = false;
  for (int i = 0; i < 2000 && !queued; ++i) {
    queued = SelfInterrupt();
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(queued);
  EXPECT_EQ(got->recv(), SIGINT);  // the handler is now busy

  EXPECT_TRUE(SelfInterrupt());   // waits in the slot
  EXPECT_FALSE(SelfInterrupt());  // slot taken: dropped

  try {
    HandleStandardSignals([](int) {});
    ADD_FAILURE() << "second call returned";
  } catch (const process::Fault& f) {
    EXPECT_STREQ(f.what(), "HandleStandardSignals called twice");
  }

  release->send(0);
  EXPECT_EQ(got->recv(), SIGINT);  // the waiting one
  release->send(0);
  EXPECT_FALSE(got->recv_for(std::chrono::milliseconds(50)).has_value());  // the dropped one

  for (int sig : {SIGTERM, SIGHUP}) {
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_EQ(got->recv_for(std::chrono::seconds(5)), sig);
    release->send(0);
  }
}

}  // namespace
}  // namespace zq::core::signals
