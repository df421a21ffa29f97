// The profile of every task's current stack ("goroutine"): each thread of
// the process is asked for its stack through a signal, and is named by its
// thread name (the task name, cut to the 15 bytes Linux keeps).
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace zq::agents::prof {

absl::StatusOr<std::string> WriteTaskStacksProfile();

}  // namespace zq::agents::prof
