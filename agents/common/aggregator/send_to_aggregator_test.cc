/*
 * Drives SendToAggregator end to end against a real listener, or against a replaced probe, and
 * checks the transcript it leaves. ChoiceRun runs the choice on its own thread with a manual
 * clock. StepUntil moves that clock 300 ms at a time, only while the choice is asleep, so each
 * retry can be counted exactly. The cases cover a UDP fallback after the budget, binary frames
 * over a unix socket, total failure, a fault that ends the check-in, and the unsupported-socket
 * skip.
 */
#include "agents/common/aggregator/send_to_aggregator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/aggregator/client.h"
#include "core/aggregator/testing.h"
#include "process/fault.h"
#include "tools/zq-aggregator-listen/running_listener.h"

namespace zq::agents::aggregator {
namespace {

using namespace std::chrono_literals;
using core::aggregator::testing::RecordingLogger;
using core::aggregator::testing::Transcript;

// Thrown by the fatal hook so the choice thread unwinds instead of ending the process. Start
// catches it and records it in `fatal`.
struct FatalEnd : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One choice run on its own thread with a manual clock; the test moves
// time in 300 ms steps while the choice sleeps between tries.
struct ChoiceRun {
  // Passed as the sender options' clock, so it times the probe retries as well as the sender.
  core::sync::ManualClock clock;
  Transcript transcript;  // "info:", "checkin:", "fatal:" and sender lines
  RecordingLogger senderLogger{&transcript};
  std::shared_ptr<core::aggregator::SampleChan> stats = std::make_shared<core::aggregator::SampleChan>(4);
  std::shared_ptr<core::aggregator::DoneChan> done = std::make_shared<core::aggregator::DoneChan>(1);
  std::thread thread;
  // Written by the choice thread and read only after it was joined.
  bool fatal = false;
  int probes = 0;

  ChoiceEnv Env() {
    ChoiceEnv env;
    // The returned report has only an exit action, so a normal end adds "checkin:exit".
    env.startCheckin = [this](const std::string& name) {
      transcript.Add("checkin:start " + name);
      return reporting::TaskReport{.ok = {}, .exit = [this] { transcript.Add("checkin:exit"); }, .fault = {}};
    };
    env.senderLogger = &senderLogger;
    env.senderOptions.clock = &clock;
    env.senderOptions.pacePhase = 0ns;
    env.info = [this](const std::string& line) { transcript.Add("info:" + line); };
    env.fatal = [this](const std::string& line) {
      transcript.Add("fatal:" + line);
      throw FatalEnd(line);
    };
    return env;
  }

  void Start(std::vector<std::string> addresses, bool binProto, ChoiceEnv env) {
    // The lambda captures `this`, so the ChoiceRun must outlive the thread. Every test that calls
    // Start joins it before returning.
    thread = std::thread([this, addresses, binProto, env] {
      try {
        SendToAggregator(addresses, binProto, "zq-mysql-query", stats, done, env);
      } catch (const FatalEnd&) {
        fatal = true;
      }
    });
  }

  bool Has(const std::string& part) {
    for (const std::string& e : transcript.Entries()) {
      if (e.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Advances 300 ms each time the choice sleeps, until `until` shows up in
  // the transcript; returns the number of steps.
  int StepUntil(const std::string& until) {
    int steps = 0;
    for (int i = 0; i < 100 && !Has(until); ++i) {
      // Waits up to 2000 × 5 ms for the choice to register a sleep timer. Advancing earlier could
      // move time past a probe that has not happened yet.
      for (int w = 0; w < 2000 && clock.Timers() == 0 && !Has(until); ++w) {
        std::this_thread::sleep_for(5ms);
      }
      if (Has(until)) break;
      // One step wakes exactly one 300 ms sleep, so the step count equals the number of retries.
      clock.Advance(300ms);
      ++steps;
    }
    return steps;
  }
};

TEST(SendToAggregatorChoiceTest, MissingSocketRetriedForFourSecondsThenUdp) {
  tools::aggrlisten::RunningListener listener;
  auto udp = listener.listener().ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(udp.ok());
  listener.Start();

  ChoiceRun run;
  // The missing socket is retried until the budget runs out. The UDP address then answers at its
  // first probe.
  run.Start({"/nonexistent/zq-aggregator.sock", *udp}, false, run.Env());
  int steps = run.StepUntil("info:Using aggregator URI");
  // Tries at 0, 0.3, ... 3.9 s sleep again; the one at 4.2 s gives up.
  EXPECT_EQ(steps, 14);
  EXPECT_TRUE(run.Has("info:Ignoring aggregator URI /nonexistent/zq-aggregator.sock: "
                      "UnixClient.Write: cannot connect"));
  EXPECT_TRUE(run.Has("info:Using aggregator URI " + *udp));

  // One point is sent and the queue is closed, which makes the text sender return and the choice
  // end normally.
  core::telemetry::Sample s{8, core::ts::Ts(1), {}};
  core::telemetry::AddPoint(s, "x.y", 2, 'g');
  run.stats->send(std::move(s));
  run.stats->close();
  run.thread.join();
  EXPECT_FALSE(run.fatal);
  // One value is waiting on done after the sender returned.
  EXPECT_EQ(run.done->try_recv(), true);
  std::vector<std::string> e = run.transcript.Entries();
  EXPECT_EQ(e.front(), "checkin:start aggregator.SendToAggregator");
  EXPECT_EQ(e.back(), "checkin:exit");
  // The UDP listener receives the point itself plus one self-metric line.
  std::vector<tools::aggrlisten::Point> got = listener.WaitForPoints(2);
  ASSERT_EQ(got.size(), 2u);  // the point and the self-metric, as text lines
  EXPECT_TRUE(run.Has("log:SendToAggregator(" + *udp + ") (exiting): cntMetrics=2"));
}

TEST(SendToAggregatorChoiceTest, BinaryOverAUnixSocket) {
  char tmpl[] = "/tmp/zq-choice-XXXXXX";
  // mkdtemp rewrites the template in place, so it must be a writable array rather than a string
  // literal.
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::string path = (dir / "aggr.sock").string();
  tools::aggrlisten::RunningListener listener;
  ASSERT_TRUE(listener.listener().ListenUnix(path).ok());
  listener.Start();

  ChoiceRun run;
  run.Start({path, "127.0.0.1:9"}, true, run.Env());
  core::telemetry::Sample s{8, core::ts::Ts(1), {}};
  core::telemetry::AddPoint(s, "x.y", 2, 'g');
  run.stats->send(std::move(s));
  // Closing the queue is what lets the binary sender return, so the join below can finish.
  run.stats->close();
  run.thread.join();
  EXPECT_TRUE(run.Has("info:Using aggregator URI " + path));
  EXPECT_TRUE(run.Has("log:sendFramesToAggregatorStream(" + path + ") (exiting): cntMetrics=2"));
  std::vector<tools::aggrlisten::Point> got = listener.WaitForPoints(2);
  EXPECT_EQ(got.size(), 2u);
  listener.Stop();
  std::filesystem::remove_all(dir);
}

// The 4 s are one budget for all addresses: once spent, each remaining
// address gets one try, and with none left the end is fatal.
TEST(SendToAggregatorChoiceTest, NoValidAddress) {
  ChoiceRun run;
  run.Start({"/nonexistent/a.sock", "/nonexistent/b.sock", "/nonexistent/c.sock"}, true, run.Env());
  int steps = run.StepUntil("fatal:");
  run.thread.join();
  EXPECT_TRUE(run.fatal);
  // All 14 steps go to a.sock. b and c are each probed once after the budget is spent, without
  // sleeping.
  EXPECT_EQ(steps, 14);
  for (std::string s : {"a", "b", "c"}) {
    EXPECT_TRUE(run.Has("info:Ignoring aggregator URI /nonexistent/" + s + ".sock")) << s;
  }
  EXPECT_EQ(run.transcript.Entries().back(), "fatal:No valid aggregator URIs");
  // A fatal end does not report a normal exit, and no value reaches done.
  EXPECT_FALSE(run.Has("checkin:exit"));
  EXPECT_FALSE(run.done->try_recv());
}

// A fault that ends the task is reported as such ("Error", then
// "Exited"), never as a normal end, and goes on to the runner.
TEST(SendToAggregatorChoiceTest, AFaultEndsTheCheckinWithError) {
  tools::aggrlisten::RunningListener listener;
  auto udp = listener.listener().ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(udp.ok());
  listener.Start();
  ChoiceRun run;
  ChoiceEnv env = run.Env();
  // Unlike the default from Env, this report also has a fault action, so the test can see which of
  // the two ends is reported.
  env.startCheckin = [&run](const std::string& name) {
    run.transcript.Add("checkin:start " + name);
    return reporting::TaskReport{.ok = {},
                                 .exit = [&run] { run.transcript.Add("checkin:exit"); },
                                 .fault = [&run] { run.transcript.Add("checkin:fault"); }};
  };
  // Throws at "Using aggregator URI", before any sender starts, to simulate a fault inside the
  // task.
  env.info = [](const std::string& line) { throw process::Fault("while starting: " + line); };
  // Runs on the test thread, without Start, so the fault reaches CatchFault directly.
  std::optional<process::Fault> fault = process::CatchFault(
      [&] { SendToAggregator({*udp}, false, "zq-mysql-query", run.stats, run.done, env); });
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->text(), "while starting: Using aggregator URI " + *udp);
  // Only start and fault appear: the fault is not also reported as a normal exit.
  EXPECT_EQ(run.transcript.Entries(),
            (std::vector<std::string>{"checkin:start aggregator.SendToAggregator", "checkin:fault"}));
}

TEST(SendToAggregatorChoiceTest, UnsupportedSocketTypeIsNotRetried) {
  ChoiceRun run;
  ChoiceEnv env = run.Env();
  std::mutex mu;
  std::vector<std::string> probed;
  // Replaces the real probe. It records each address under a mutex because the choice thread
  // writes to the list while the test thread reads it afterwards.
  env.probe = [&](const std::string& address) {
    std::lock_guard<std::mutex> lock(mu);
    probed.push_back(address);
    return address == "first" ? core::aggregator::SocketTypeNotSupported()
                              : absl::UnavailableError("down");
  };
  run.Start({"first", "second"}, true, env);
  int steps = run.StepUntil("fatal:");
  run.thread.join();
  EXPECT_EQ(steps, 14);  // all of them spent on the second
  std::lock_guard<std::mutex> lock(mu);
  // "first" is probed once and skipped at once. "second" is probed at 0, 0.3, … 4.2 s, which is 15
  // probes, for 16 in all.
  ASSERT_EQ(probed.size(), 16u);
  EXPECT_EQ(probed[0], "first");
  EXPECT_TRUE(run.Has("info:Ignoring aggregator URI first: socket type not supported by OS"));
  EXPECT_TRUE(run.Has("info:Ignoring aggregator URI second: down"));
}

}  // namespace
}  // namespace zq::agents::aggregator
