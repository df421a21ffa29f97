/*
 * Each record goes through RecordLocked under the handle's mutex: it refuses records after Exit,
 * calls Table::Update (which takes the table lock second), marks the handle exited after an
 * "Exited" record and passes the stored status to the subscriber. ExitGuard's destructor chooses
 * Exit or ExitByFault by comparing the count of uncaught exceptions now with the count seen at
 * construction.
 */
#include "agents/checkin/checkin_state.h"

#include "process/fault.h"

namespace zq::agents::checkin {

void checkinState::Record(std::string_view status, std::string_view event) {
  std::lock_guard<std::mutex> lock(mux_);
  RecordLocked(status, event);
}

void checkinState::RecordLocked(std::string_view status, std::string_view event) {
  // The check comes before the table is touched, so a refused record leaves the stored status as
  // the first Exit left it.
  if (exited_) {
    throw process::Fault("checkin " + std::string(status) + " for exited " + name_);
  }
  std::string stored = table_->Update(name_, status, event);
  if (status == kExited) exited_ = true;
  if (cb_) cb_(stored);
}

void checkinState::CondOk() {
  std::lock_guard<std::mutex> lock(mux_);
  auto rec = table_->Task(name_);
  // A task with no record at all also gets "OK" here.
  if (rec && (rec->status == kWarn || rec->status == kError)) return;
  RecordLocked(kOK, "");
}

void checkinState::ExitByFault() {
  std::lock_guard<std::mutex> lock(mux_);
  RecordLocked(kError, "");
  RecordLocked(kExited, "");
}

std::string checkinState::Get() const {
  auto rec = table_->Task(name_);
  return rec ? rec->status : std::string();
}

void checkinState::Subscribe(Subscriber cb) {
  std::lock_guard<std::mutex> lock(mux_);
  cb_ = std::move(cb);
}

bool checkinState::Unfinished() const {
  std::lock_guard<std::mutex> lock(mux_);
  return !exited_;
}

ExitGuard::~ExitGuard() noexcept(false) {
  if (!state_) return;
  // More uncaught exceptions than at construction means this scope is being left by a throw.
  if (std::uncaught_exceptions() > uncaught_) {
    // Never throw while a fault is already unwinding the task.
    try {
      state_->ExitByFault();
    } catch (...) {
    }
    return;
  }
  state_->Exit();
}

}  // namespace zq::agents::checkin
