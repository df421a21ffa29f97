// TaskReport: the operations of a task's check-in handle that the
// reporting helpers use. The frame fills them from the check-in State of
// the task (its Ok, its Exit, and the way out of a task a fault unwinds:
// "Error", then "Exited"); an empty operation reports nothing, so the
// helpers also run without a check-in table (dry runs, tests).
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace zq::agents::reporting {

struct TaskReport {
  std::function<void()> ok;
  std::function<void()> exit;
  std::function<void()> fault;

  void Ok() const {
    if (ok) ok();
  }
  void Exit() const {
    if (exit) exit();
  }
  void Fault() const {
    if (fault) fault();
  }
};

// Reports the task's end when the scope is left: Exit on a normal way out,
// Fault while a fault unwinds the task (the fault then goes on), so a task
// that keeps faulting shows "Error" in the check-ins instead of looking as
// if it had ended well.
class ExitReport {
 public:
  explicit ExitReport(const TaskReport& report) : report_(report), uncaught_(std::uncaught_exceptions()) {}
  ExitReport(const ExitReport&) = delete;
  ExitReport& operator=(const ExitReport&) = delete;
  ~ExitReport() noexcept(false) {
    if (std::uncaught_exceptions() > uncaught_) {
      // Never throw while a fault is already unwinding the task.
      try {
        report_.Fault();
      } catch (...) {
      }
      return;
    }
    report_.Exit();
  }

 private:
  const TaskReport& report_;
  int uncaught_;
};

// Registers a task under `name` with the check-in table (no time-out) and
// returns its report.
using StartCheckin = std::function<TaskReport(const std::string& name)>;

}  // namespace zq::agents::reporting
