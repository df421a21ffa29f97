// TaskReport: the two operations of a task's check-in handle that the
// reporting helpers use. The frame fills them from the check-in State of
// the task (its Ok and Exit); an empty operation reports nothing, so the
// helpers also run without a check-in table (dry runs, tests).
#pragma once

#include <functional>
#include <string>

namespace zq::agents::reporting {

struct TaskReport {
  std::function<void()> ok;
  std::function<void()> exit;

  void Ok() const {
    if (ok) ok();
  }
  void Exit() const {
    if (exit) exit();
  }
};

// Registers a task under `name` with the check-in table (no time-out) and
// returns its report.
using StartCheckin = std::function<TaskReport(const std::string& name)>;

}  // namespace zq::agents::reporting
