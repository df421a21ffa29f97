// The single-instance lock file: "<dir>/<name>" held with an exclusive
// flock for the life of the process.
//
// The file is created with mode 0400 when missing and never removed; its
// descriptor stays open in a process-wide variable, so the lock ends only
// with the process. It is opened with O_NOFOLLOW (a planted symbolic link
// in a shared lock directory cannot redirect the create) and O_CLOEXEC (a
// child such as the capture helper must not inherit, and so keep, the lock).
#pragma once

#include <string>

#include "absl/status/status.h"

namespace zq::agents::sys::locking {

// Creates dir (and parents, mode 0755; a failure is a fatal log line naming
// the directory), opens the file and takes the lock. Returns the open error
// or the lock error (held by another process).
absl::Status LockProcess(const std::string& dir, const std::string& name);

// Puts fd in blocking mode and takes an exclusive, non-blocking flock.
absl::Status LockFileNoBlock(int fd);

}  // namespace zq::agents::sys::locking
