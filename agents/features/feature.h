// feature: the registered feature behind the Feature interface. Its state
// fields are guarded by its registry's feature lock.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agents/features/features.h"

namespace zq::agents::features {

// Both the current state and the Ok override use this. An override still Uninitialized means there
// is none.
struct featureState {
  ServiceState state = ServiceState::Uninitialized;
  ServiceStateSeverity severity = ServiceStateSeverity::None;
  std::string extra;
};

// enable_shared_from_this serves MirrorCheckin's weak_from_this, so a feature must be owned by a
// shared_ptr.
class feature final : public Feature, public std::enable_shared_from_this<feature> {
 public:
  feature(Registry* reg, std::string name, std::string description, uint32_t now);

  void MirrorCheckin(const std::shared_ptr<checkin::State>& state) override;
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) override;
  void SetAttribute(const std::string& name, const std::string& value) override;
  void SetState(ServiceState state) override;
  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) override;
  void SetStateIf(ServiceState current, ServiceState state) override;
  void SetStateIfNot(ServiceState current, ServiceState state) override;

  // Under the registry's lock.
  api_client::AgentFeature RecordLocked() const;
  // Read under the registry's lock, like RecordLocked.
  uint32_t totalReportsLocked() const { return totalReports_; }

 private:
  void SetLocked(ServiceState state, ServiceStateSeverity severity, std::string_view extra);

  // The registry supplies the mutex, the clock and the changed flag that every setter uses.
  Registry* const reg_;
  const std::string name_;
  const std::string description_;
  // Guarded by reg_->mu_.
  featureState current_;
  featureState okState_;
  std::map<std::string, std::string> attributes_;
  // Both times start at the construction time given. The start moves on a state or severity
  // change, and the last time on every report.
  uint32_t stateStartingTs_;
  uint32_t stateLastTs_;
  // Counts every accepted report, including those that change nothing.
  uint32_t totalReports_ = 0;
};

}  // namespace zq::agents::features
