// Checks on the capture helper program's file before the agent runs it.
//
// The helper runs with capture rights on the agent's behalf, so a file that
// someone else could replace or edit must not be run: it must be a regular
// file owned by root or by the agent's effective user, and its permission
// bits must be no wider than rwxr-xr-- (non-strict) or exactly r-x------
// (strict). The agent checks at start-up and again right before it starts
// the helper.
#pragma once

#include <string>

#include "absl/status/status.h"

namespace zq::agents::zq_dump::client {

// The nine permission letters of a mode ("rwxr-xr-x" for 0755).
std::string PermissionText(unsigned mode);

// OK, or the reason the file must not be run.
absl::Status CheckExePermissions(const std::string& path, bool strict);

}  // namespace zq::agents::zq_dump::client
