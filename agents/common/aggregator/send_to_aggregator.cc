/*
 * Picks the aggregator address and runs the sender on it, blocking the caller until the sender
 * returns. Each address is probed with an empty write, and the first that answers gets the text or
 * binary sender. All waiting and budget checks go through one clock, taken from the sender options
 * or else the system clock, so a manual clock drives every retry in tests. ChoiceEnv can replace
 * the info and fatal output, the check-in start and the probe.
 */
#include "agents/common/aggregator/send_to_aggregator.h"

#include <fmt/format.h>

#include "core/aggregator/client.h"
#include "log/log.h"

namespace zq::agents::aggregator {

// The answer is the status of the zero-byte write. Close's status is dropped, so a failing close
// never rejects an address that accepted the write.
absl::Status ProbeAddress(const std::string& address) {
  auto client = core::aggregator::NewClient("auto", address);
  if (!client.ok()) return client.status();
  core::aggregator::WriteResult r = (*client)->Write({});
  (void)(*client)->Close();
  return r.err;
}

void SendToAggregator(const std::vector<std::string>& addresses, bool binProto,
                      const std::string& agentName,
                      std::shared_ptr<core::aggregator::SampleChan> stats,
                      std::shared_ptr<core::aggregator::DoneChan> done, const ChoiceEnv& env) {
  // The same clock times the probe budget and the sleeps between probes, and it is also the clock
  // the sender gets.
  core::sync::Clock& clock =
      env.senderOptions.clock ? *env.senderOptions.clock : core::sync::SystemClock();
  // Choice lines go to the env hook when one is set, otherwise to the process log.
  auto info = [&](const std::string& line) {
    if (env.info) {
      env.info(line);
    } else {
      log::Printf("{}", line);
    }
  };
  const reporting::TaskReport report =
      env.startCheckin ? env.startCheckin(kCheckinName) : reporting::TaskReport{};
  // "Exited" once the sender returned; "Error" and "Exited" when a fault
  // ends the task, so the runner's restarts show in the check-ins.
  const reporting::ExitReport leave(report);
  // Taken once, before the address loop, so the 4 s budget covers every address together. Once it
  // is spent, each later address gets exactly one probe before it is skipped.
  const auto start = clock.Now();

  for (const std::string& address : addresses) {
    for (;;) {
      absl::Status err = env.probe ? env.probe(address) : ProbeAddress(address);
      if (err.ok()) {
        info("Using aggregator URI " + address);
        core::aggregator::Logger& logger =
            env.senderLogger ? *env.senderLogger : core::aggregator::RawProcessLogger();
        if (binProto) {
          core::aggregator::SendFramesToAggregator(stats, done, address, agentName, logger,
                                                   env.senderOptions);
        } else {
          core::aggregator::SendToAggregator(stats, done, address, agentName, logger,
                                             env.senderOptions);
        }
        // The first working address ends the choice, and no later address is probed.
        return;
      }
      // An unsupported socket type is skipped at once. Any other failure is retried until the
      // budget runs out: a failing first address is probed at 0, 0.3, … 3.9 s, and the probe at
      // 4.2 s gives up.
      if (core::aggregator::IsSocketTypeNotSupported(err) || clock.Now() - start >= kChoiceBudget) {
        info(fmt::format("Ignoring aggregator URI {}: {}", address, std::string(err.message())));
        break;
      }
      clock.Sleep(kProbeRetry);
    }
  }
  // A test's fatal hook throws out of here, so Fatalln below is reached only without a hook or
  // when the hook returns.
  if (env.fatal) env.fatal("No valid aggregator URIs");
  log::Fatalln("No valid aggregator URIs");
}

}  // namespace zq::agents::aggregator
