// State: a task's check-in handle, through which it reports how it is doing.
//
// Contract:
// - Ok, Warn and Error record "OK" (empty event), "Warn" and "Error" (with
//   the given text) in the task table; Exit records "Exited", after which
//   the handle accepts nothing more: any further record is a programming
//   fault (process::Fault "checkin <status> for exited <task>").
// - Each handle has its own lock, taken before the task table's lock. The
//   subscriber (one per handle; Subscribe replaces it) is called with the
//   stored status after every record, under the handle's lock: it must not
//   record on the same handle.
// - CondOk records "OK" only when the task's last record is neither "Warn"
//   nor "Error", so a routine success does not hide a reported problem.
//   Get returns the last stored status of the task; Unfinished tells
//   whether the handle still accepts records.
// - Every operation is thread-safe.
//
// A task leaves its body through an ExitGuard, so "Exited" is recorded on
// every way out: on a normal return plain "Exited"; while a fault unwinds
// the task, "Error" and then "Exited", and the fault goes on.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace zq::agents::checkin {

using Subscriber = std::function<void(const std::string& stored)>;

class State {
 public:
  virtual ~State() = default;

  virtual void CondOk() = 0;
  virtual void Error(std::string_view event) = 0;
  void Error(const absl::Status& err) { Error(std::string_view(err.message().data(), err.message().size())); }
  virtual void Exit() = 0;
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  virtual void Subscribe(Subscriber cb) = 0;
  virtual bool Unfinished() const = 0;
  virtual void Warn(std::string_view event) = 0;
  void Warn(const absl::Status& err) { Warn(std::string_view(err.message().data(), err.message().size())); }

  // The fault path of ExitGuard: "Error" with an empty event, then "Exited".
  virtual void ExitByFault() = 0;
};

// Records the task's end when the scope is left (see the header comment).
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state)
      : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  // May throw the exited-handle fault on a normal return; never while a
  // fault is unwinding the task.
  ~ExitGuard() noexcept(false);

 private:
  std::shared_ptr<State> state_;
  int uncaught_;
};

}  // namespace zq::agents::checkin
