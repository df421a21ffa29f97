// The profiles of the kit's tasks.
// - "goroutine": the current stack of every running task (and the main
//   thread), each asked for through a signal to its thread and labelled
//   with the task's name.
// - "threadcreate": the stacks that started tasks, with how many tasks each
//   started, labelled with the task's name.
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace zq::agents::prof {

absl::StatusOr<std::string> WriteTaskStacksProfile();
absl::StatusOr<std::string> WriteThreadCreateProfile();

}  // namespace zq::agents::prof
