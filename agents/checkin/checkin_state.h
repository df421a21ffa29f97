// checkinState: the State handle of one task over a Table.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/checkin/state.h"
#include "agents/checkin/status.h"

namespace zq::agents::checkin {

class checkinState final : public State {
 public:
  // The table must outlive the handle.
  checkinState(Table* table, std::string name) : table_(table), name_(std::move(name)) {}

  void CondOk() override;
  void Error(std::string_view event) override { Record(kError, event); }
  using State::Error;
  void Exit() override { Record(kExited, ""); }
  std::string Get() const override;
  const std::string& Name() const override { return name_; }
  void Ok() override { Record(kOK, ""); }
  void Subscribe(Subscriber cb) override;
  bool Unfinished() const override;
  void Warn(std::string_view event) override { Record(kWarn, event); }
  using State::Warn;
  void ExitByFault() override;

 private:
  void Record(std::string_view status, std::string_view event);
  void RecordLocked(std::string_view status, std::string_view event);

  Table* const table_;
  const std::string name_;
  mutable std::mutex mux_;  // taken before the table's lock
  Subscriber cb_;           // guarded by mux_
  bool exited_ = false;     // guarded by mux_
};

}  // namespace zq::agents::checkin
