// SendToAggregator (the agent's): chooses the local aggregator agent's
// address and runs the aggregator sender on it, on the calling task.
//
// The addresses are tried in order. Each try makes a client ("auto") and
// writes zero bytes to it as a probe (a unix socket must accept the
// connection; a UDP address always answers). The first that answers is
// logged ("Using aggregator URI %s") and gets the binary frame sender when
// `binProto`, else the text sender. A failing address is tried again every
// 300 ms, until the choice as a whole has run 4 s: after that every
// remaining address gets a single try. One whose probe fails with "socket
// type not supported by OS" is never retried. A skipped address is logged
// ("Ignoring aggregator URI %s: %v"); when none is left the process ends
// through the fatal line "No valid aggregator URIs".
//
// The task registers as "aggregator.SendToAggregator" with the check-in
// table and reports Exit once the sender returned (the metric-sample
// queue was closed), or Fault ("Error", then "Exited") when a fault ends
// it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "agents/common/reporting/task_report.h"
#include "core/aggregator/logger.h"
#include "core/aggregator/sender.h"

namespace zq::agents::aggregator {

inline constexpr std::chrono::milliseconds kProbeRetry{300};
inline constexpr std::chrono::seconds kChoiceBudget{4};
inline constexpr const char* kCheckinName = "aggregator.SendToAggregator";

// What the frame (or a test) plugs in; every field has a working default.
struct ChoiceEnv {
  reporting::StartCheckin startCheckin;              // none: no check-in
  core::aggregator::Logger* senderLogger = nullptr;  // the raw process logger
  core::aggregator::SenderOptions senderOptions;     // its clock also times the choice
  // INFO lines of the choice, and its fatal end; the process logger's.
  std::function<void(const std::string&)> info;
  std::function<void(const std::string&)> fatal;  // must not return
  // The probe of one address; NewClient("auto"), Write of zero bytes, Close.
  std::function<absl::Status(const std::string&)> probe;
};

absl::Status ProbeAddress(const std::string& address);

void SendToAggregator(const std::vector<std::string>& addresses, bool binProto,
                      const std::string& agentName,
                      std::shared_ptr<core::aggregator::SampleChan> stats,
                      std::shared_ptr<core::aggregator::DoneChan> done, const ChoiceEnv& env = {});

}  // namespace zq::agents::aggregator
