/*
 * Runs the network watchdog loop. FillDefaults wires empty activity, loop-breaking and exit hooks
 * to the capture group. Run::Body ticks once per kWatchdogPeriod, feeds the fresh signature and
 * activity into WatchdogCheck and acts on its Outcome. Both ending paths arm a delayed forced exit
 * on one task, break the capture loops on another and then block. Watchdog wraps Body in
 * CatchFault.
 */
#include "agents/proto/tcp/watchdog/watchdog.h"

#include <optional>
#include <utility>

#include "agents/proto/tcp/watchdog/binding_signature.h"
#include "agents/proto/tcp/watchdog/watchdog_check.h"
#include "core/sync/select.h"
#include "core/sync/task.h"
#include "log/log.h"
#include "process/exit.h"
#include "process/fault.h"

namespace zq::agents::proto::tcp::watchdog {
namespace {

using core::sync::Event;
using core::sync::Select;

void FillDefaults(WatchdogEnv& env) {
  // Each hook holds its own copy of the shared capture pointer, so the group stays alive for the
  // hooks and a null group reads as no activity.
  auto capture = env.capture;
  if (!env.takeRequestActivity) env.takeRequestActivity = [capture] { return capture && capture->TakeRequestActivity(); };
  if (!env.takeResponseActivity) {
    env.takeResponseActivity = [capture] { return capture && capture->TakeResponseActivity(); };
  }
  if (!env.breakLoops) {
    env.breakLoops = [capture] {
      if (capture) capture->BreakLoops();
    };
  }
  if (!env.exitProcess) env.exitProcess = [](int status) { process::ExitProcess(status); };
}

class Run {
 public:
  Run(WatchdogEnv env) : env_(std::move(env)) {}

  ~Run() {
    // Joining blocks until the exit task ends, which happens once its timer is due or halt fires.
    if (exitTask_.Joinable()) exitTask_.Join();
  }

  bool exitArmed() const { return exitArmed_; }

  // The forced exit: a task that sleeps on the watchdog's clock and ends
  // the process, unless a test halts it first.
  void ArmExit(std::chrono::seconds delay) {
    exitArmed_ = true;
    core::sync::Clock* clock = env_.clock;
    auto exitProcess = env_.exitProcess;
    auto halt = env_.halt;
    // The task copies everything it uses, so it does not reach back into this Run.
    exitTask_ = core::sync::StartTask("watchdog-exit", [clock, delay, exitProcess, halt] {
      core::sync::Timer timer = clock->NewTimer(delay);
      bool due = false;
      Select s;
      s.Recv(timer.C(), [&](std::optional<core::sync::Clock::TimePoint>) { due = true; });
      if (halt) s.On(*halt, [] {});
      s.Wait();
      // Only a due timer ends the process; a halt lets the task return without exiting.
      if (due) exitProcess(0);
    });
  }

  void BreakLoops() {
    auto breakLoops = env_.breakLoops;
    // Running this on its own task keeps the watchdog from waiting on it; a fault inside is caught
    // and dropped.
    core::sync::StartTask("nukeAllSniffers", [breakLoops] { (void)process::CatchFault(breakLoops); });
  }

  // Blocks on halt when a test provides it, otherwise on a local event that nothing fires.
  void WaitForever() {
    if (env_.halt) {
      env_.halt->Wait();
      return;
    }
    Event never;
    never.Wait();
  }

  void Body(const std::vector<std::string>& devices, const std::string& binding, bool ipv6, Event& quit,
            checkin::State* pcap, const std::function<void()>& notSniffed) {
    // The signature at start becomes the one later minutes are compared against.
    WatchdogCheck check(devices, binding, ipv6, computeCurrentBindings(devices, binding, ipv6, env_.lister));
    core::sync::Timer ticker = env_.clock->NewTicker(kWatchdogPeriod);
    log::Debugln("Network watchdog started");
    for (;;) {
      bool quitting = false;
      // Each pass waits for either the next tick or quit.
      Select()
          .Recv(ticker.C(), [](std::optional<core::sync::Clock::TimePoint>) {})
          .On(quit, [&] { quitting = true; })
          .Wait();
      if (quitting) {
        log::Debugln("Network watchdog was asked to quit");
        ArmExit(kExitAfterQuit);
        BreakLoops();
        WaitForever();
        return;
      }
      const std::string current = computeCurrentBindings(devices, binding, ipv6, env_.lister);
      // The request flag is only taken together with a response, so a
      // minute of requests alone still counts for the next minute.
      const bool responses = env_.takeResponseActivity();
      const bool both = responses && env_.takeRequestActivity();
      WatchdogCheck::Outcome out = check.Check(current, both);
      // kNone, as on the first quiet minute, leaves the check-in state untouched.
      if (pcap != nullptr) {
        if (out.checkin == WatchdogCheck::Checkin::kOk) pcap->Ok();
        if (out.checkin == WatchdogCheck::Checkin::kError) pcap->Error(std::string_view());
      }
      if (out.quietMinutes) log::Debugln("Network watchdog inactivityMinutes =", *out.quietMinutes);
      if (env_.checked) env_.checked();
      if (!out.message) continue;

      log::Warnln(*out.message);
      ArmExit(kExitAfterMessage);
      // The ticker stops because no later minute is checked.
      ticker.Stop();
      if (out.noTraffic && notSniffed) notSniffed();
      BreakLoops();
      // Waits for the orderly stop's quit or a test's halt while the forced exit stays armed.
      Select wait;
      wait.On(quit, [] {});
      if (env_.halt) wait.On(*env_.halt, [] {});
      wait.Wait();
      if (quit.IsSet()) log::Debugln("BreakLoop worked");
      WaitForever();
      return;
    }
  }

 private:
  WatchdogEnv env_;
  bool exitArmed_ = false;
  core::sync::Task exitTask_;
};

}  // namespace

void Watchdog(std::vector<std::string> devices, std::string binding, bool ipv6, std::shared_ptr<Event> quit,
              std::shared_ptr<checkin::State> pcap, std::function<void()> notSniffed, WatchdogEnv env) {
  FillDefaults(env);
  // Copied before env moves into run, so it can still be called after Body faults.
  auto exitProcess = env.exitProcess;
  Run run(std::move(env));
  std::optional<process::Fault> fault =
      process::CatchFault([&] { run.Body(devices, binding, ipv6, *quit, pcap.get(), notSniffed); });
  // A fault after ArmExit exits at once with status 0; a fault before it lets Watchdog return and
  // the capture goes on unwatched.
  if (fault && run.exitArmed()) exitProcess(0);
}

}  // namespace zq::agents::proto::tcp::watchdog
