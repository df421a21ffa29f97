// A stop of the sibling-agent link at each moment of its life: the exit
// request is made by the caller, so it can be fired before the link has
// even started, and the completion must follow within a bounded time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agents/common/link/connect_agents.h"
#include "agents/common/link/link_testing.h"
#include "tests/netpeers/peers.h"

namespace zq::agents::common {
namespace {

namespace sync = ::zq::core::sync;
using namespace std::chrono_literals;
using testing::CheckinLog;
using testing::Listener;
using testing::ReadUntilDropped;

class LinkStopTest : public ::testing::Test {
 protected:
  LinkOptions Options(sync::Clock* c) {
    LinkOptions o;
    o.Path = path;
    o.CheckinName = "connectToMetrics";
    o.Checkin = [this](const std::string& task, const std::string& status) { checkins.Update(task, status); };
    o.Clock = c;
    return o;
  }

  tests::netpeers::TempDir dir;
  std::string path = dir.path() + "/ipc";
  CheckinLog checkins;
  sync::ManualClock clock;
  std::shared_ptr<sync::Event> exitRequest = std::make_shared<sync::Event>();
};

TEST_F(LinkStopTest, BeforeTheBodyHasStarted) {
  Listener l(path);
  std::function<void()> held;
  LinkOptions o = Options(&clock);
  o.Starter = [&](std::function<void()> body) { held = std::move(body); };
  auto done = ConnectAgents(o, exitRequest, {ReadUntilDropped});
  exitRequest->Fire();
  EXPECT_FALSE(done->IsSet());
  std::thread late(held);  // the starter runs the body only now
  EXPECT_TRUE(done->WaitFor(10s));
  late.join();
  EXPECT_EQ(checkins.Count("connectToMetrics:OK"), 0u);  // it never dialed
  EXPECT_EQ(checkins.Last(), "connectToMetrics:Exited");
}

TEST_F(LinkStopTest, RequestFiredBeforeTheLinkWasMade) {
  exitRequest->Fire();
  auto done = ConnectAgents(Options(&clock), exitRequest, {ReadUntilDropped});
  EXPECT_TRUE(done->WaitFor(10s));
  EXPECT_EQ(checkins.Count("connectToMetrics:OK"), 0u);
}

TEST_F(LinkStopTest, WhileWaitingToRedial) {
  auto done = ConnectAgents(Options(&clock), exitRequest, {ReadUntilDropped});
  clock.WaitForTimers(1);  // a dial failed; the 250 ms wait is armed and never fires
  exitRequest->Fire();
  EXPECT_TRUE(done->WaitFor(10s));
  EXPECT_EQ(checkins.Last(), "connectToMetrics:Exited");
}

TEST_F(LinkStopTest, WhileConnected) {
  Listener l(path);
  sync::Event entered;
  std::atomic<bool> returned{false};
  auto done = ConnectAgents(Options(&clock), exitRequest, {[&](UnixConn& c, const MulticloseSignal& r) {
                              entered.Fire();
                              auto code = ReadUntilDropped(c, r);
                              returned = true;
                              return code;
                            }});
  const int fd = l.Accept();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(entered.WaitFor(10s));
  exitRequest->Fire();
  EXPECT_TRUE(done->WaitFor(10s));
  EXPECT_TRUE(returned.load());
  ::close(fd);
}

TEST_F(LinkStopTest, CompletionWaitsForEndingHandlers) {
  Listener l(path);
  sync::Event entered, gate;
  std::atomic<bool> returned{false};
  auto done = ConnectAgents(Options(&clock), exitRequest, {[&](UnixConn& c, const MulticloseSignal& r) {
                              entered.Fire();
                              ReadUntilDropped(c, r);
                              gate.Wait();  // slow to finish after the drop
                              returned = true;
                              return kCommRedial;
                            }});
  const int fd = l.Accept();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(entered.WaitFor(10s));
  exitRequest->Fire();
  EXPECT_FALSE(done->WaitFor(100ms));
  gate.Fire();
  EXPECT_TRUE(done->WaitFor(10s));
  EXPECT_TRUE(returned.load());
  ::close(fd);
}

// The peer hangs up at once, so the link cycles through dialing,
// connected and ending handlers; stops land at varying points of it.
TEST_F(LinkStopTest, StopsAtArbitraryMoments) {
  Listener l(path);
  std::atomic<bool> run{true};
  std::thread closer([&] {
    while (run) {
      const int fd = l.Accept(50ms);
      if (fd >= 0) ::close(fd);
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto request = std::make_shared<sync::Event>();
    LinkOptions o = Options(nullptr);  // the real clock: redials really wait
    auto done = ConnectAgents(o, request, {ReadUntilDropped, ReadUntilDropped});
    std::this_thread::sleep_for(std::chrono::microseconds(i * 250));
    request->Fire();
    ASSERT_TRUE(done->WaitFor(10s)) << i;
  }
  run = false;
  closer.join();
}

}  // namespace
}  // namespace zq::agents::common
