// Feature status: the user-visible features of the agent ("Query Metrics",
// "Query Samples"), each with a service state, a severity and an extra text,
// published to the web API whenever they changed.
//
// Contract:
// - One Registry per process (Default()); tests make their own with a
//   ManualClock. Register and SendLoop below act on Default().
// - Register(name, description) makes a feature in state Uninitialized
//   (severity none) and stores it under its name, replacing an earlier one.
// - SetStateExtra(state, severity, extra): a state outside Unsupported ..
//   Failed or a severity above Error is a programming fault ("invalid
//   state"); severity None means the state's default. Only a change of state
//   or severity marks the registry changed and stores the extra text (Ok
//   always stores ""); every report counts and moves the last-report time.
// - MirrorCheckin(handle): the feature follows the handle's stored statuses
//   ("Started" Initializing, "OK" Ok, "Warn"/"Error" TemporaryFailure,
//   "ExitedOK" Cancelled, "ExitedWarn"/"Exited" Failed); it replaces the
//   handle's subscriber, and runs under the handle's lock, taking the
//   feature lock inside it.
// - OverrideOkState(state, severity, extra): a plain Ok reported later is
//   stored as that state instead. SetAttribute adds a name/value attribute
//   sent with the feature. SetStateIf / SetStateIfNot set a state only when
//   the current state is / is not the given one.
// - SendLoop publishes the list of every feature: first 15 s after it
//   starts, then whenever a check (every 15 s, or on every tick after a
//   quiet check) finds changes; changes that follow a quiet check are
//   gathered for 3 s; a failed publish is retried with the whole list 37 s
//   later. The feature lock is never held during the API call. It returns
//   when the tick queue closes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/state.h"
#include "agents/features/service_state.h"
#include "api-client/client.h"
#include "core/sync/clock.h"
#include "core/varadede/ticker.h"

namespace zq::agents::features {

namespace sync = ::zq::core::sync;

class Feature {
 public:
  virtual ~Feature() = default;
  virtual void MirrorCheckin(const std::shared_ptr<checkin::State>& state) = 0;
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) = 0;
  virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
  virtual void SetState(ServiceState state) = 0;
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) = 0;
  virtual void SetStateIf(ServiceState current, ServiceState state) = 0;
  virtual void SetStateIfNot(ServiceState current, ServiceState state) = 0;
};

// The publisher: the agents service of the web API client in the agent.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::CallResult PublishFeatures(uint64_t host, const std::string& program,
                                                 const std::vector<api_client::AgentFeature>& features) = 0;
};

class AgentsPublisher final : public ApiClient {
 public:
  explicit AgentsPublisher(std::shared_ptr<api_client::Client> client) : client_(std::move(client)) {}
  api_client::CallResult PublishFeatures(uint64_t host, const std::string& program,
                                         const std::vector<api_client::AgentFeature>& features) override {
    return client_->Agents.PublishFeatures(host, program, features);
  }

 private:
  std::shared_ptr<api_client::Client> client_;
};

class feature;

class Registry {
 public:
  explicit Registry(sync::Clock& clock = sync::SystemClock());
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);
  void SendLoop(const std::string& program, uint64_t host, ApiClient& api,
                const std::shared_ptr<core::varadede::TickChan>& ticks);

  // The published record of every feature, in name order.
  std::vector<api_client::AgentFeature> Records() const;
  // Reports counted for a feature (0 when unknown).
  uint32_t TotalReports(const std::string& name) const;
  bool Changed() const;

 private:
  friend class feature;
  std::vector<api_client::AgentFeature> RecordsLocked() const;

  sync::Clock& clock_;
  mutable std::mutex mu_;  // the feature lock
  std::map<std::string, std::shared_ptr<feature>> features_;  // guarded by mu_
  bool changed_ = false;                                      // guarded by mu_
};

Registry& Default();

std::shared_ptr<Feature> Register(const std::string& name, const std::string& description);
void SendLoop(const std::string& program, uint64_t host, ApiClient& api,
              const std::shared_ptr<core::varadede::TickChan>& ticks);

// The records as the publish loop logs them, field names and values
// ("[]AgentFeature{AgentFeature{Name:"...", ...}}").
std::string GoSyntax(const std::vector<api_client::AgentFeature>& records);

}  // namespace zq::agents::features
