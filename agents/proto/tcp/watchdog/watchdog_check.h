// WatchdogCheck: what one minute of the network watchdog concludes, apart
// from the task around it (ticks, the forced exit, breaking the capture).
//
// Each Check takes the binding signature just computed and whether both
// directions carried payload since the last check, and returns what the
// watchdog does now:
// - bindings: a change from a known signature ends the capture at once;
//   unresolvable bindings end it on the 15th check in a row (a known
//   signature that turns unresolvable says so in the change message); a
//   first resolvable signature after unresolvable ones is adopted quietly;
// - traffic: a minute with both directions is check-in Ok and resets the
//   count; each quiet minute counts, from the second one on the check-in
//   is Error with an empty text, and the 61st in a row ends the capture with
//   the no-traffic message, which replaces a bindings message of the same
//   check.
// Copyable value type; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq::agents::proto::tcp::watchdog {

inline constexpr uint32_t kUnresolvableChecksBeforeExit = 15;
inline constexpr uint32_t kNoTrafficMinutesBeforeExit = 61;

class WatchdogCheck {
 public:
  enum class Checkin { kNone, kOk, kError };
  struct Outcome {
    std::optional<std::string> message;  // set: end the capture with this warning
    bool noTraffic = false;              // the message is the no-traffic one
    Checkin checkin = Checkin::kNone;
    // Quiet minutes so far when below the limit (for the debug line).
    std::optional<uint32_t> quietMinutes;
  };

  WatchdogCheck(std::vector<std::string> devices, std::string binding, bool ipv6, std::string firstSignature);

  Outcome Check(const std::string& signature, bool bothDirections);

  const std::string& lastSignature() const { return last_; }

 private:
  std::string ChangedMessage(const std::string& to) const;

  std::vector<std::string> devices_;
  std::string binding_;
  bool ipv6_;
  std::string last_;
  uint32_t unresolvable_ = 0;
  uint32_t quietMinutes_ = 0;
};

}  // namespace zq::agents::proto::tcp::watchdog
