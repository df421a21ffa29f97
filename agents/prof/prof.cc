/*
 * Parses a "kind/interval" option and runs the upload loop. A SamplingScope switches the kind's
 * sampling on. Each round starts the CPU profiler when needed, sleeps for the interval, collects
 * the profile and sends it, logs any failure and goes on. The scope's destructor restores the
 * kind's sampling on every return path.
 */
#include "agents/prof/prof.h"

#include <fmt/format.h>

#include <optional>

#include "agents/prof/cpu_profile.h"
#include "agents/prof/kinds.h"
#include "config/kinds.h"
#include "core/sync/clock.h"
#include "log/log.h"

namespace zq::agents::prof {
namespace {

const char* const kKinds[] = {"cpu", "heap", "block", "mutex", "goroutine", "threadcreate"};

bool KnownKind(const std::string& k) {
  for (const char* known : kKinds) {
    if (k == known) return true;
  }
  return false;
}

// Sleeps for the interval, or until stop fires; false on stop.
bool Sleep(std::chrono::nanoseconds d, const core::sync::Event* stop) {
  // With no stop event every sleep runs to its end, so Profile never returns OK, only errors.
  if (stop == nullptr) {
    core::sync::SystemClock().Sleep(d);
    return true;
  }
  return !stop->WaitFor(d);
}

}  // namespace

absl::StatusOr<ProfileOption> ParseProfileOption(const std::string& option) {
  size_t slash = option.find('/');
  // Exactly one slash is allowed: "cpu" has none and "cpu/1m/2m" has a second, so both are
  // rejected before the duration is read.
  if (slash == std::string::npos || option.find('/', slash + 1) != std::string::npos) {
    return absl::InvalidArgumentError(fmt::format("prof: option '{}' isn't type/duration", option));
  }
  ProfileOption out;
  out.kind = option.substr(0, slash);
  // The duration is checked before the kind, so "disk/soon" reports a bad duration rather than a
  // bad type.
  auto d = config::ParseDuration(std::string_view(option).substr(slash + 1));
  if (!d.error.ok()) {
    return absl::InvalidArgumentError(
        fmt::format("prof: bad duration in option '{}': {}", option, std::string(d.error.message())));
  }
  out.interval = d.value;
  if (!KnownKind(out.kind)) {
    return absl::InvalidArgumentError(fmt::format("prof: bad profile type in option '{}'", option));
  }
  return out;
}

absl::Status Profile(api_client::Client& client, uint64_t host, const std::string& agent, const std::string& option) {
  return ProfileUntil(client, host, agent, option, nullptr);
}

absl::Status ProfileUntil(api_client::Client& client, uint64_t host, const std::string& agent,
                          const std::string& option, const core::sync::Event* stop) {
  auto opt = ParseProfileOption(option);
  if (!opt.ok()) return opt.status();
  const std::string& kind = opt->kind;
  // Switches the kind's sampling on for as long as this task runs.
  SamplingScope sampling(kind);
  log::Printf("will send {} profile every {}", kind, config::FormatDuration(opt->interval));
  for (;;) {
    // Each interval gets a fresh CPU profile; a start failure ends the task.
    if (kind == "cpu") {
      if (absl::Status s = StartCpuProfile(); !s.ok()) {
        return absl::InternalError("prof: error starting CPU profile: " + std::string(s.message()));
      }
    }
    bool go_on = Sleep(opt->interval, stop);
    // The profile is collected even after stop fired, so a running CPU profiler is stopped before
    // returning; it is then dropped unsent.
    absl::StatusOr<std::string> bytes = kind == "cpu" ? StopCpuProfile() : WriteProfile(kind);
    if (!go_on) return absl::OkStatus();
    absl::Status err = bytes.status();
    // A collection error and an upload error lead to the same warning, and the loop continues
    // either way.
    if (bytes.ok()) err = client.Agents.SendProfile(host, agent, kind, *bytes).error;
    if (!err.ok()) {
      log::Warnln("error sending", kind, "profile:", std::string(err.message()));
    } else {
      log::Println("sent", kind, "profile");
    }
  }
}

}  // namespace zq::agents::prof
