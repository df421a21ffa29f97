/*
 * Decides each minute from two counters: unresolvable_ counts consecutive empty signatures and
 * quietMinutes_ consecutive minutes without traffic both ways. The bindings part runs first and
 * may set a message; the traffic part runs after and its no-traffic message overwrites it.
 */
#include "agents/proto/tcp/watchdog/watchdog_check.h"

#include <utility>

#include "absl/strings/str_join.h"
#include "fmt/format.h"

namespace zq::agents::proto::tcp::watchdog {

WatchdogCheck::WatchdogCheck(std::vector<std::string> devices, std::string binding, bool ipv6,
                             std::string firstSignature)
    : devices_(std::move(devices)), binding_(std::move(binding)), ipv6_(ipv6), last_(std::move(firstSignature)) {}

std::string WatchdogCheck::ChangedMessage(const std::string& to) const {
  return fmt::format("Bindings ([{}]/{}/{}) changed from {{{}}} to {{{}}}", absl::StrJoin(devices_, " "), binding_,
                     ipv6_ ? "true" : "false", last_, to);
}

WatchdogCheck::Outcome WatchdogCheck::Check(const std::string& current, bool bothDirections) {
  Outcome out;
  if (!last_.empty()) {
    if (current == last_) {
      unresolvable_ = 0;
    } else if (!current.empty()) {
      out.message = ChangedMessage(current);
    } else {
      // The message comes on the 15th empty signature in a row, the check whose count was 14
      // before the increment.
      if (unresolvable_ == kUnresolvableChecksBeforeExit - 1) out.message = ChangedMessage("unresolvable");
      ++unresolvable_;
    }
  } else if (!current.empty()) {
    // With no known signature yet, the first nonempty one is adopted without a message.
    last_ = current;
    unresolvable_ = 0;
  } else {
    if (unresolvable_ == kUnresolvableChecksBeforeExit - 1) out.message = "Could not resolve bindings";
    ++unresolvable_;
  }

  if (bothDirections) {
    out.checkin = Checkin::kOk;
    quietMinutes_ = 0;
    return out;
  }
  // A quiet minute is kError only when the previous minute was quiet too.
  if (quietMinutes_ > 0) out.checkin = Checkin::kError;
  ++quietMinutes_;
  if (quietMinutes_ < kNoTrafficMinutesBeforeExit) {
    out.quietMinutes = quietMinutes_;
  } else if (quietMinutes_ == kNoTrafficMinutesBeforeExit) {
    out.message = fmt::format("No sniffer activity in {} minutes, forcing agent exit", quietMinutes_);
    out.noTraffic = true;
  }
  return out;
}

}  // namespace zq::agents::proto::tcp::watchdog
