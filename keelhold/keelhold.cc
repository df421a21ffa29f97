/*
 * Runs a function again after each caught fault until it returns, recording every fault's time in
 * a FaultRate and ending the process once that rate gives up. Options get their defaults filled
 * before the loop starts.
 */
#include "keelhold/keelhold.h"

#include <string>

#include "keelhold/fault_rate.h"
#include "log/log.h"
#include "process/exit.h"
#include "process/fault.h"

namespace zq::keelhold {
namespace {

using namespace std::chrono_literals;

RunOptions WithDefaults(std::optional<RunOptions> given) {
  // With no options at all the Logger stays empty, so nothing can be printed; only given options
  // get the standard-error logger.
  if (!given) return RunOptions{.RateLimit = 1, .Timeout = 1s};
  RunOptions o = std::move(*given);
  if (o.RateLimit == 0) o.RateLimit = 1;
  if (o.Timeout == 0s) o.Timeout = 1s;
  if (!o.Logger) o.Logger = [](std::string_view text) { process::WriteStderr(std::string(text) + "\n"); };
  return o;
}

}  // namespace

uint64_t Run(const std::function<void()>& fn, std::optional<RunOptions> options) {
  const RunOptions o = WithDefaults(std::move(options));
  sync::Clock& clock = o.Clock ? *o.Clock : sync::SystemClock();
  // The rate starts from the clock before the first call, so the first fault's gap is measured
  // from here.
  FaultRate rate(o.RateLimit, o.Timeout, clock.Now());
  for (;;) {
    std::optional<process::Fault> fault = process::CatchFault(fn);
    if (!fault) return rate.Count();
    // The give-up check comes before logging and the retry delay, so the fault that gives up is
    // not passed to the Logger.
    if (rate.Record(clock.Now())) {
      process::DieWithFault(kGiveUpStatus, "panic", process::Fault(rate.GiveUpText()));
    }
    if (o.PrintStack && o.Logger) o.Logger("[keelhold] " + fault->text() + "\n" + fault->stack());
    if (o.RetryDelay > 0s) clock.Sleep(o.RetryDelay);
  }
}

Logger WarnLogger() {
  return [](std::string_view text) { log::Warnln(text); };
}

}  // namespace zq::keelhold
