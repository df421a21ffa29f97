// Run: runs a task's function again after every fault that escapes it, and
// ends the process only when faults keep coming faster than a permitted rate
// for longer than a permitted time (see fault_rate.h for the rule).
//
// Contract:
// - Run(fn, options) runs fn on the calling task until it returns normally,
//   then returns the number of faults caught. Without options: RateLimit 1,
//   Timeout one second, no retry delay, no stack printing, no logger.
// - Given options: RateLimit 0 becomes 1 (a negative limit stays), Timeout 0
//   becomes one second, an empty Logger becomes a line on standard error.
// - PrintStack: every fault goes to Logger as "[keelhold] <text>\n<stack>",
//   the stack being the thrower's.
// - RetryDelay > 0: pause that long on the options' clock before running fn
//   again.
// - Giving up writes "panic: <give-up text>" and the stack on standard error
//   and ends the process with status 2 through ExitProcess, which flushes the
//   log first. Nothing can catch it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/sync/clock.h"

namespace zq::keelhold {

namespace sync = ::zq::core::sync;

using Logger = std::function<void(std::string_view)>;

struct RunOptions {
  double RateLimit = 0;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds RetryDelay{0};
  bool PrintStack = false;
  ::zq::keelhold::Logger Logger{};
  // The time source; the process clock when null (tests give a ManualClock).
  sync::Clock* Clock = nullptr;
};

inline constexpr int kGiveUpStatus = 2;

uint64_t Run(const std::function<void()>& fn, std::optional<RunOptions> options = std::nullopt);

// A Logger writing through the process logger's warning line.
Logger WarnLogger();

}  // namespace zq::keelhold
