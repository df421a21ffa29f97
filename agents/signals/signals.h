// The agent's signal task: the first SIGHUP, SIGINT or SIGTERM (or the
// self-interrupt that follows the capture helper's end) posts the
// "Agent Shutdown" event, waits for it at most 5.5 seconds, writes the exit
// line and ends the process with status 0. Queues are not drained and no
// other task is stopped first.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace zq::agents::signals {

// Posts the "Agent Shutdown" event with the given message to the web API
// (the frame binds the API client and the host id). May block.
using ShutdownSender = std::function<void(const std::string& message)>;

struct Options {
  std::chrono::milliseconds event_timeout{5500};
  std::function<void(int)> exit;  // default: process::ExitProcess
};

// "hangup", "interrupt", "terminated", or "signal N".
std::string SignalName(int sig);

// What the task does with the first signal. Returns only when opts.exit
// does (tests); the agent's exit never returns.
void OnStopSignal(int sig, const ShutdownSender& send, const std::string& program,
                  const std::string& version, const Options& opts);

// Runs the signal loop on the calling task for the process's life.
[[noreturn]] void HandleStandardSignals(ShutdownSender send, std::string program,
                                        std::string version, Options opts = {});

}  // namespace zq::agents::signals
