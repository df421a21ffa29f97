/*
 * Names the stop signals and carries out the stop. The shutdown message goes to the sender on a
 * task of its own, and the calling task waits for it at most opts.event_timeout. It then writes
 * the exit line tagged "[event:sent]" or "[event:timeout]" and exits with status 0 through
 * opts.exit or process::ExitProcess.
 */
#include "agents/signals/signals.h"

#include <signal.h>

#include <memory>

#include "core/signals/signals.h"
#include "core/sync/event.h"
#include "core/sync/task.h"
#include "fmt/format.h"
#include "log/log.h"
#include "process/exit.h"

namespace zq::agents::signals {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return fmt::format("signal {}", sig);
  }
}

void OnStopSignal(int sig, const ShutdownSender& send, const std::string& program,
                  const std::string& version, const Options& opts) {
  std::string name = SignalName(sig);
  // The sender may hang on an unreachable API: it runs on a task of its own
  // and is waited for only until the timer.
  auto sent = std::make_shared<core::sync::Event>();
  std::string message = fmt::format("{} {} stopped: signal received ({})", program, version, name);
  // The task holds its own copies of the event, sender and message, so a sender still running
  // after the timeout does not depend on this frame.
  core::sync::StartTask("shutdown-event", [sent, send, message] {
    if (send) send(message);
    sent->Fire();
  });
  std::string state = sent->WaitFor(opts.event_timeout) ? "[event:sent]" : "[event:timeout]";
  log::Println(program, "version", version, "exiting on", name, state, "");
  if (opts.exit) {
    opts.exit(0);
  } else {
    process::ExitProcess(0);
  }
}

void HandleStandardSignals(ShutdownSender send, std::string program, std::string version,
                           Options opts) {
  core::signals::HandleStandardSignals(
      [&](int sig) { OnStopSignal(sig, send, program, version, opts); });
}

}  // namespace zq::agents::signals
