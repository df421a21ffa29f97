/*
 * Each public setter takes the registry's feature lock and calls SetLocked. SetLocked checks the
 * ranges, swaps a plain Ok for the override, fills the default severity, and stores the state only
 * on a change, marking the registry changed. MirrorCheckin subscribes to a check-in handle through
 * a weak pointer. RecordLocked turns the current state into the API record.
 */
#include "agents/features/feature.h"

#include "core/ts/ts.h"
#include "log/log.h"
#include "process/fault.h"

namespace zq::agents::features {

feature::feature(Registry* reg, std::string name, std::string description, uint32_t now)
    : reg_(reg),
      name_(std::move(name)),
      description_(std::move(description)),
      stateStartingTs_(now),
      stateLastTs_(now) {}

void feature::SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
  // The one mutex of the registry guards every feature's fields and the changed flag.
  std::lock_guard<std::mutex> lock(reg_->mu_);
  SetLocked(state, severity, extra);
}

void feature::SetLocked(ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
  auto s = static_cast<unsigned>(state);
  // Only states of numeric value 2 to 9 and severities up to 3 are accepted; anything else throws.
  if (s < 2 || s > 9 || static_cast<unsigned>(severity) > 3) throw process::Fault("invalid state");
  // An override is in force once okState_ is no longer Uninitialized; a plain Ok then takes the
  // override's state, severity and extra.
  if (state == ServiceState::Ok && okState_.state != ServiceState::Uninitialized) {
    state = okState_.state;
    severity = okState_.severity;
    extra = okState_.extra;
  }
  if (severity == ServiceStateSeverity::None) severity = DefaultSeverity(state);
  const uint32_t now = core::ts::Now(reg_->clock_).sec;
  // An extra text that changes while state and severity stay the same is not stored.
  if (state != current_.state || severity != current_.severity) {
    reg_->changed_ = true;
    current_.state = state;
    current_.severity = severity;
    // An override whose state is not Ok keeps its extra text.
    current_.extra = state == ServiceState::Ok ? "" : std::string(extra);
    // The start time moves only on a change, while the last-report time and the count move on
    // every report.
    stateStartingTs_ = now;
  }
  stateLastTs_ = now;
  ++totalReports_;
}

void feature::SetState(ServiceState state) { SetStateExtra(state, ServiceStateSeverity::None, ""); }

void feature::SetStateIf(ServiceState current, ServiceState state) {
  std::lock_guard<std::mutex> lock(reg_->mu_);
  // The check and the set happen under one lock, so no other report can slip in between.
  if (current_.state == current) SetLocked(state, ServiceStateSeverity::None, "");
}

void feature::SetStateIfNot(ServiceState current, ServiceState state) {
  std::lock_guard<std::mutex> lock(reg_->mu_);
  if (current_.state != current) SetLocked(state, ServiceStateSeverity::None, "");
}

void feature::OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
  std::lock_guard<std::mutex> lock(reg_->mu_);
  okState_ = featureState{state, severity, std::string(extra)};
}

void feature::SetAttribute(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(reg_->mu_);
  auto [it, added] = attributes_.try_emplace(name, value);
  // An unchanged value leaves the changed flag alone; a new name or a new value marks it.
  if (!added && it->second == value) return;
  it->second = value;
  reg_->changed_ = true;
}

namespace {

// The feature state a stored check-in status stands for.
std::optional<ServiceState> FromCheckin(const std::string& status) {
  // Warn and Error both map to TemporaryFailure, and ExitedWarn and Exited both map to Failed.
  static const std::map<std::string, ServiceState, std::less<>> table = {
      {"Started", ServiceState::Initializing},
      {"OK", ServiceState::Ok},
      {"Warn", ServiceState::TemporaryFailure},
      {"Error", ServiceState::TemporaryFailure},
      {"ExitedOK", ServiceState::Cancelled},
      {"ExitedWarn", ServiceState::Failed},
      {"Exited", ServiceState::Failed},
  };
  auto it = table.find(status);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void feature::MirrorCheckin(const std::shared_ptr<checkin::State>& state) {
  // The registry outlives its features' subscribers (it lives as long as
  // the process, or as long as a test's handles).
  std::weak_ptr<feature> self = weak_from_this();
  state->Subscribe([self](const std::string& stored) {
    auto f = self.lock();
    if (!f) return;
    auto s = FromCheckin(stored);
    if (!s) {
      // An unknown status is logged, and the state is left as it is.
      log::Warnln("MirrorCheckin: unknown checkin state", stored);
      return;
    }
    // Goes through SetStateExtra, so the feature lock is taken inside the subscriber call.
    f->SetStateExtra(*s, ServiceStateSeverity::None, "");
  });
}

api_client::AgentFeature feature::RecordLocked() const {
  api_client::AgentFeature r;
  r.name = name_;
  r.description = description_;
  r.state = std::string(StateName(current_.state));
  r.severity = std::string(SeverityName(current_.severity));
  r.StateExtra = current_.extra;
  r.attributes = attributes_;
  // The record's time is the last report, not the start of the current state.
  r.ts = stateLastTs_;
  return r;
}

}  // namespace zq::agents::features
