/*
 * Tests ConnectAgents with a manual clock and a check-in recorder. Each redial pause ends only
 * when a test calls WaitForTimers(1) and then advances the clock by kRedialDelay, so the tests can
 * count failed dials, warnings and reports exactly. Handlers are written to answer end, redial or
 * stop, and the tests check what the link does with each answer. Options() points each link at a
 * socket in a fresh temporary directory, and Stop() fires the shared exit request and waits up to
 * ten seconds for the completion.
 */
#include "agents/common/link/connect_agents.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/common/link/link_testing.h"
#include "log/testing/captured_log.h"
#include "tests/netpeers/peers.h"

namespace zq::agents::common {
namespace {

namespace sync = ::zq::core::sync;
using namespace std::chrono_literals;
using testing::CheckinLog;
using testing::Listener;
using testing::ReadUntilDropped;
using log::testing::CapturedLog;

class LinkTest : public ::testing::Test {
 protected:
  LinkOptions Options() {
    LinkOptions o;
    o.Path = path;
    o.CheckinName = "connectToMetrics";
    o.Checkin = [this](const std::string& task, const std::string& status) { checkins.Update(task, status); };
    // A manual clock never fires on its own, so a test that leaves a failed dial's pause armed
    // keeps the link parked in Pause() until Stop().
    o.Clock = &clock;
    return o;
  }
  // Fires the exit request and waits (bounded) for the completion.
  bool Stop(const std::shared_ptr<sync::Event>& done) {
    exitRequest->Fire();
    // False on time-out, so a link that never ends fails the test instead of hanging it.
    return done->WaitFor(10s);
  }

  tests::netpeers::TempDir dir;
  std::string path = dir.path() + "/ipc";
  CheckinLog checkins;
  sync::ManualClock clock;
  std::shared_ptr<sync::Event> exitRequest = std::make_shared<sync::Event>();
};

TEST_F(LinkTest, EmptyHandlerListStartsNothing) {
  bool started = false;
  LinkOptions o = Options();
  // The flag proves the starter is never called for an empty list; the returned event is already
  // fired.
  o.Starter = [&](std::function<void()>) { started = true; };
  auto done = ConnectAgents(o, exitRequest, {});
  EXPECT_TRUE(done->IsSet());
  EXPECT_FALSE(started);
  EXPECT_TRUE(checkins.reports().empty());
}

TEST_F(LinkTest, WithoutListenerEvery240thFailedDialWarns) {
  CapturedLog logs;
  auto done = ConnectAgents(Options(), exitRequest,
                            {[](UnixConn& c, const MulticloseSignal& r) { return ReadUntilDropped(c, r); }});
  // The first dial fails before the loop starts. Each round waits for that failure's pause timer
  // and advances it, which lets the next dial fail. So rounds 1..239 lead to failure 240.
  for (int failed = 1; failed < 240; ++failed) {
    clock.WaitForTimers(1);
    clock.Advance(kRedialDelay);
  }
  // Check-in and log both happen in DialFailed before Pause arms its timer, so a seen timer means
  // failure 240 has been reported.
  clock.WaitForTimers(1);  // the 240th failure has been handled
  // failedDials_ is 240 here, and 240 % kDialWarnEvery == 0, so this is the only warning. A
  // missing socket is not a permission error, so the once-only stranger warning does not fire.
  EXPECT_EQ(logs.Count("error dialing connection:"), 1u);
  EXPECT_EQ(checkins.Count("connectToMetrics:Error"), 240u);
  EXPECT_EQ(checkins.reports().front(), "connectToMetrics:Started");
  EXPECT_EQ(checkins.Last(), "connectToMetrics:Error");
  EXPECT_EQ(checkins.Count("connectToMetrics:OK"), 0u);
  ASSERT_TRUE(Stop(done));
  EXPECT_EQ(checkins.Last(), "connectToMetrics:Exited");
}

TEST_F(LinkTest, NoWarningBefore240FailedDials) {
  CapturedLog logs;
  auto done = ConnectAgents(Options(), exitRequest,
                            {[](UnixConn& c, const MulticloseSignal& r) { return ReadUntilDropped(c, r); }});
  // One round fewer than above: 239 failures, and 239 % 240 != 0, so nothing is logged.
  for (int failed = 1; failed < 239; ++failed) {
    clock.WaitForTimers(1);
    clock.Advance(kRedialDelay);
  }
  clock.WaitForTimers(1);
  EXPECT_EQ(logs.Count("error dialing connection:"), 0u);
  ASSERT_TRUE(Stop(done));
}

TEST_F(LinkTest, FinishedHandlerIsNotStartedOnLaterConnections) {
  Listener l(path);
  ASSERT_TRUE(l.ok());
  std::atomic<int> once{0}, always{0};
  // The first handler answers kCommFinished on the first connection. It is marked finished and
  // erased from handlers_ before the next dial.
  auto done = ConnectAgents(Options(), exitRequest,
                            {[&](UnixConn&, const MulticloseSignal&) {
                               ++once;
                               return kCommFinished;
                             },
                             [&](UnixConn& c, const MulticloseSignal& r) {
                               ++always;
                               return ReadUntilDropped(c, r);
                             }});
  for (int conn = 1; conn <= 3; ++conn) {
    const int fd = l.Accept();
    ASSERT_GE(fd, 0) << conn;
    ::close(fd);  // the peer goes away: the reading handler answers 0
    // The reading handler is still unfinished, so Loop calls Pause after the hang-up, and the next
    // dial waits for this advance.
    clock.WaitForTimers(1);  // and the link dials again after its pause
    clock.Advance(kRedialDelay);
  }
  // A fourth dial shows the link is still redialing, while the finished handler has run once.
  EXPECT_GE(l.Accept(), 0);
  EXPECT_EQ(once.load(), 1);
  // At least three because the fourth connection may already have started the reading handler.
  EXPECT_GE(always.load(), 3);
  ASSERT_TRUE(Stop(done));
}

TEST_F(LinkTest, LastHandlerFinishedEndsTheLink) {
  Listener l(path);
  auto done = ConnectAgents(Options(), exitRequest,
                            {[](UnixConn&, const MulticloseSignal&) { return kCommFinished; }});
  // No clock advance is needed. With every handler finished, Loop skips Pause, finds handlers_
  // empty and closes intStop_. The report list therefore holds no Error.
  ASSERT_TRUE(done->WaitFor(10s));
  EXPECT_EQ(checkins.reports(), (std::vector<std::string>{"connectToMetrics:Started", "connectToMetrics:OK",
                                                          "connectToMetrics:Exited"}));
}

TEST_F(LinkTest, StopCodeEndsTheLink) {
  Listener l(path);
  std::atomic<int> other{0};
  auto done = ConnectAgents(Options(), exitRequest,
                            {[](UnixConn&, const MulticloseSignal&) { return kCommStop; },
                             [&](UnixConn& c, const MulticloseSignal& r) {
                               ++other;
                               return ReadUntilDropped(c, r);
                             }});
  ASSERT_TRUE(done->WaitFor(10s));
  // The stop code closes intStop_. The Pause after that connection returns at once, and no later
  // dial starts the reader again. The reader may or may not have started on the single connection.
  EXPECT_LE(other.load(), 1);
  EXPECT_EQ(checkins.Last(), "connectToMetrics:Exited");
}

TEST_F(LinkTest, HandlerAnsweringZeroDropsTheOthersAndRedialsAfterThePause) {
  Listener l(path);
  std::atomic<int> dropper{0}, reader{0};
  auto done = ConnectAgents(Options(), exitRequest,
                            {[&](UnixConn& c, const MulticloseSignal& r) {
                               if (++dropper == 1) return kCommRedial;
                               return ReadUntilDropped(c, r);
                             },
                             [&](UnixConn& c, const MulticloseSignal& r) {
                               ++reader;
                               return ReadUntilDropped(c, r);
                             }});
  const int first = l.Accept();
  ASSERT_GE(first, 0);
  // The link dials again once its pause is over, not before; the reader
  // of the first connection has returned by then.
  ASSERT_EQ(l.Accept(300ms), -1) << "redialed without the pause";
  // The pause timer is armed only after running_.Wait() returns, so the first connection's reader
  // has returned by now.
  clock.WaitForTimers(1);
  EXPECT_EQ(reader.load(), 1);
  clock.Advance(kRedialDelay);
  const int second = l.Accept();
  ASSERT_GE(second, 0);
  // Polls for up to 2000 × 5 ms, about ten seconds, until both handlers have run on the second
  // connection.
  for (int i = 0; i < 2000 && (dropper < 2 || reader < 2); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dropper.load(), 2);
  EXPECT_EQ(reader.load(), 2);
  ASSERT_TRUE(Stop(done));
  ::close(first);
  ::close(second);
}

// A peer user that is neither root nor ours: the listener drops its rights
// before listen(), which is when the kernel records the peer credentials.
TEST_F(LinkTest, StrangerOnTheSocketIsRefused) {
  // setresuid to a different user needs root. Without it the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  CapturedLog logs;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // If the child cannot drop its ids or listen, it exits with status 1. The parent then never
    // sees the warning and fails its expectation.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    if (::listen(fd, 16) != 0) ::_exit(1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) ::_exit(0);
    }
  }
  ::close(fd);
  std::atomic<int> started{0};
  auto done = ConnectAgents(Options(), exitRequest, {[&](UnixConn& c, const MulticloseSignal& r) {
                              ++started;
                              return ReadUntilDropped(c, r);
                            }});
  // Wait until the child listens and a dial has been refused for its user.
  for (int i = 0; i < 2000 && logs.Count("peer uid 65534") == 0; ++i) {
    clock.WaitForTimers(1);
    clock.Advance(kRedialDelay);
    std::this_thread::sleep_for(5ms);  // the child may be slow to listen
  }
  EXPECT_EQ(logs.Count("peer uid 65534"), 1u);
  for (int i = 0; i < 5; ++i) {
    clock.WaitForTimers(1);
    clock.Advance(kRedialDelay);
  }
  // peerWarned_ is reset only by a successful dial, so the later refusals of the same stranger add
  // no log line.
  EXPECT_EQ(logs.Count("peer uid 65534"), 1u);  // said once, not every 250 ms
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(checkins.Count("connectToMetrics:OK"), 0u);
  EXPECT_TRUE(Stop(done));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(LinkTest, ReportsGoToTheProcessCheckinTableByDefault) {
  LinkOptions o = Options();
  o.CheckinName = "linkDefaultCheckin";
  // A null Checkin makes Report go to checkin::Update on the process table.
  o.Checkin = nullptr;
  auto done = ConnectAgents(o, exitRequest,
                            {[](UnixConn& c, const MulticloseSignal& r) { return ReadUntilDropped(c, r); }});
  // With no listener, the first dial fails and reports "Error" before its pause timer is armed.
  clock.WaitForTimers(1);
  auto task = checkin::Default().Task("linkDefaultCheckin");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->status, "Error");
  ASSERT_TRUE(Stop(done));
  EXPECT_EQ(checkin::Default().Task("linkDefaultCheckin")->status, "Exited");
}

TEST(AcceptedPeerUid, RootAndOwnUserOnly) {
  EXPECT_TRUE(AcceptedPeerUid(0));
  EXPECT_TRUE(AcceptedPeerUid(::geteuid()));
  // Any uid other than 0 and the effective uid is refused; euid + 1 is one such uid.
  EXPECT_FALSE(AcceptedPeerUid(::geteuid() + 1));
}

}  // namespace
}  // namespace zq::agents::common
