// The watchdog task on a manual clock: each test moves time minute by
// minute and waits (bounded) for the watchdog to have handled the minute
// before moving on; the device's addresses come from a fixture listing.
#include "agents/proto/tcp/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agents/checkin/checkin.h"
#include "log/process_logger.h"
#include "process/fault.h"

namespace zq::agents::proto::tcp::watchdog {
namespace {

using namespace std::chrono_literals;

// Collects the log lines written while it is installed.
class LogLines {
 public:
  // The sink shares lines_ through a shared_ptr, so the lines stay valid for as long as the
  // installed logger holds the sink.
  LogLines() {
    log::ReplaceLogger(std::make_unique<log::processLogger>(std::make_unique<Sink>(lines_), log::Marks{false, false}));
  }
  // Restores a stderr logger so that later tests do not write into a collector that has gone.
  ~LogLines() {
    log::ReplaceLogger(std::make_unique<log::processLogger>(std::make_unique<log::StderrSink>(), log::Marks{true, false}));
  }
  // Counts the lines that contain part; each line counts at most once. It locks because the
  // watchdog thread writes lines concurrently.
  size_t Count(const std::string& part) const {
    std::lock_guard<std::mutex> l(lines_->mu);
    size_t n = 0;
    for (const auto& line : lines_->lines) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  struct Sink : log::Sink {
    explicit Sink(std::shared_ptr<Lines> l) : lines(std::move(l)) {}
    void WriteLine(std::string_view line) override {
      std::lock_guard<std::mutex> l(lines->mu);
      lines->lines.emplace_back(line);
    }
    std::shared_ptr<Lines> lines;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// Polls on the real steady clock, not the manual one, every millisecond for up to 20s. It returns
// false on timeout so that a wedged watchdog fails the assertion instead of hanging.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class WatchdogTask : public ::testing::Test {
 protected:
  // halt is fired before the join so that the thread returns even when a test left the watchdog
  // waiting after quit.
  ~WatchdogTask() override {
    halt->Fire();
    if (thread.joinable()) thread.join();
  }

  // Binding "0.0.0.0:3306" on device eth0, whose addresses the test sets.
  void Start() {
    WatchdogEnv env;
    env.clock = &clock;
    env.lister = [this]() -> absl::StatusOr<std::vector<sniffer::NetInterface>> {
      // Set by the listing-fault test to make the next check fail.
      if (faultyListing) throw process::Fault("listing exploded");
      std::lock_guard<std::mutex> l(mu);
      // Read under mu because SetAddrs may change the addresses from the test thread.
      return std::vector<sniffer::NetInterface>{{"eth0", 0, addrs}};
    };
    // Each flag reports at most once: exchange clears it, and Minute sets it again for the next
    // minute.
    env.takeRequestActivity = [this] { return requests.exchange(false); };
    env.takeResponseActivity = [this] { return responses.exchange(false); };
    env.breakLoops = [this] { ++breaks; };
    // Records the status instead of ending the test process.
    env.exitProcess = [this](int status) { exitStatus = status; };
    env.checked = [this] { ++checks; };
    env.halt = halt;
    thread = std::thread([this, env] {
      Watchdog({"eth0"}, "0.0.0.0:3306", false, quit, pcap, [this] {
        ++notSniffed;
        if (faultyNotSniffed) throw process::Fault("event post exploded");
      }, env);
      returned = true;
    });
    // Waits until one timer is registered on the manual clock, so the first Advance is not lost.
    clock.WaitForTimers(1);
  }

  void SetAddrs(std::vector<std::string> a) {
    std::lock_guard<std::mutex> l(mu);
    addrs = std::move(a);
  }

  // One minute; both directions carried payload when `traffic`.
  void Minute(bool traffic) {
    requests = traffic;
    responses = traffic;
    const int before = checks;
    clock.Advance(kWatchdogPeriod);
    // checks may not grow on the minute that breaks the loops or ends the watchdog, hence the
    // other two conditions. An ASSERT failure here leaves only Minute, not the test.
    ASSERT_TRUE(Eventually([&] { return checks > before || breaks > 0 || returned; }));
  }

  std::string PcapStatus() { return table.Task("Pcap")->status; }

  core::sync::ManualClock clock;
  // Members initialize in declaration order: table needs clock, and pcap needs table.
  checkin::Table table{clock};
  std::shared_ptr<checkin::State> pcap = table.StartWithTimeout("Pcap", 0ns);
  std::shared_ptr<core::sync::Event> quit = std::make_shared<core::sync::Event>();
  std::shared_ptr<core::sync::Event> halt = std::make_shared<core::sync::Event>();
  std::mutex mu;
  std::vector<std::string> addrs = {"10.0.0.5/24"};
  std::atomic<bool> requests{false}, responses{false}, faultyListing{false}, faultyNotSniffed{false};
  std::atomic<bool> returned{false};
  std::atomic<int> checks{0}, breaks{0}, notSniffed{0}, exitStatus{-1};
  std::thread thread;
};

TEST_F(WatchdogTask, ChangedBindingsEndTheCaptureAndExit20sLater) {
  LogLines logs;
  Start();
  Minute(true);
  Minute(true);
  EXPECT_EQ(breaks, 0);
  SetAddrs({"10.0.0.5/24", "10.0.0.7/24"});  // a second address under 0.0.0.0
  Minute(true);
  // The third minute, the first one with two addresses, breaks the loops exactly once.
  ASSERT_TRUE(Eventually([&] { return breaks == 1; }));
  EXPECT_EQ(logs.Count("Bindings ([eth0]/0.0.0.0:3306/false) changed from {eth0-10.0.0.5:3306-} to "
                       "{eth0-10.0.0.5:3306-10.0.0.7:3306-}"),
            1u);
  EXPECT_EQ(notSniffed, 0);
  clock.WaitForTimers(1);  // the tick timer is gone, the exit is armed
  // The exit fires at exactly 20s: nothing at 19s, then the status arrives after one more second.
  clock.Advance(19s);
  EXPECT_EQ(exitStatus, -1);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return exitStatus == 0; }));
  quit->Fire();  // the orderly stop; the watchdog then only waits
  EXPECT_FALSE(returned);
}

TEST_F(WatchdogTask, UnresolvableBindingsEndTheCaptureOnThe15thCheck) {
  LogLines logs;
  SetAddrs({});  // the device has no address: no bind resolves
  Start();
  // Fourteen checks with no resolvable bind leave the capture alone; the fifteenth ends it.
  for (int i = 0; i < 14; ++i) Minute(true);
  EXPECT_EQ(breaks, 0);
  Minute(true);
  ASSERT_TRUE(Eventually([&] { return breaks == 1; }));
  EXPECT_EQ(logs.Count("Could not resolve bindings"), 1u);
}

TEST_F(WatchdogTask, SixtyOneQuietMinutesCallNotSniffedAndDriveTheCheckin) {
  LogLines logs;
  Start();
  Minute(false);
  // Status trace: quiet, then quiet (Error), then traffic (OK).
  EXPECT_EQ(PcapStatus(), "Started") << "the first quiet minute leaves the state alone";
  Minute(false);
  EXPECT_EQ(PcapStatus(), "Error");
  Minute(true);
  EXPECT_EQ(PcapStatus(), "OK");
  // Requests alone are no traffic.
  for (int i = 0; i < 60; ++i) {
    requests = true;
    responses = false;
    const int before = checks;
    clock.Advance(kWatchdogPeriod);
    // Only checks is awaited here, because none of these minutes may break the loops.
    ASSERT_TRUE(Eventually([&] { return checks > before; }));
  }
  EXPECT_EQ(breaks, 0);
  EXPECT_EQ(PcapStatus(), "Error");
  Minute(false);
  ASSERT_TRUE(Eventually([&] { return breaks == 1; }));
  EXPECT_EQ(notSniffed, 1);
  EXPECT_EQ(logs.Count("No sniffer activity in 61 minutes, forcing agent exit"), 1u);
  clock.WaitForTimers(1);
  clock.Advance(kExitAfterMessage);
  EXPECT_TRUE(Eventually([&] { return exitStatus == 0; }));
}

TEST_F(WatchdogTask, QuitBreaksTheLoopsAndExits10sLater) {
  Start();
  Minute(false);
  quit->Fire();
  ASSERT_TRUE(Eventually([&] { return breaks == 1; }));
  clock.WaitForTimers(2);  // the tick timer and the exit
  clock.Advance(9s);
  EXPECT_EQ(exitStatus, -1);
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return exitStatus == 0; }));
}

// A fault during a check ends the watchdog thread with no exit armed and no loops broken.
TEST_F(WatchdogTask, FaultBeforeTheExitIsArmedEndsOnlyTheWatchdog) {
  Start();
  faultyListing = true;
  Minute(true);
  ASSERT_TRUE(Eventually([&] { return bool(returned); }));
  EXPECT_EQ(exitStatus, -1);
  EXPECT_EQ(breaks, 0);
}

TEST_F(WatchdogTask, FaultAfterTheExitIsArmedExitsAtOnce) {
  faultyNotSniffed = true;
  Start();
  for (int i = 0; i < 61; ++i) Minute(false);
  // After 61 quiet minutes, notSniffed throws once the exit is armed, and the exit happens without
  // any further Advance.
  ASSERT_TRUE(Eventually([&] { return exitStatus == 0; })) << "no time moved: the armed exit ran at once";
  EXPECT_EQ(notSniffed, 1);
}

}  // namespace
}  // namespace zq::agents::proto::tcp::watchdog
