// Profile: the task that uploads a run-time profile of this process every
// interval, when the option `profiling` names "<kind>/<interval>".
//
// Kinds: "cpu" (processor samples over each interval), "heap" (sampled
// allocations, one sample per 4096 allocated bytes on average while the
// task runs), "block" (waits in the concurrency kit), "mutex" (contended
// locks of the kit's Mutex), "goroutine" (the current stack of every task)
// and "threadcreate" (the stacks that started tasks). Each is sent gzipped
// in the profile.proto format through SendProfile.
//
// Contract:
// - Profile returns only with an error: the option errors
//   ("prof: option '%s' isn't type/duration", "prof: bad duration in option
//   '%s': %v", "prof: bad profile type in option '%s'") or
//   "prof: error starting CPU profile: %v". A failed upload is logged and
//   the next interval follows.
// - Sampling is switched on only inside Profile and switched back off (the
//   previous rates restored, the processor profiler stopped) when it
//   returns. With no profile task nothing is installed.
// - ProfileUntil is Profile with a stop signal, for tests: it returns OK
//   once `stop` fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "api-client/client.h"
#include "core/sync/event.h"

namespace zq::agents::prof {

struct ProfileOption {
  std::string kind;
  std::chrono::nanoseconds interval{0};
};

absl::StatusOr<ProfileOption> ParseProfileOption(const std::string& option);

absl::Status Profile(api_client::Client& client, uint64_t host, const std::string& agent, const std::string& option);

absl::Status ProfileUntil(api_client::Client& client, uint64_t host, const std::string& agent,
                          const std::string& option, const core::sync::Event* stop);

}  // namespace zq::agents::prof
