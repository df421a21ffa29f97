// Service states and severities of a feature, with the names the web API
// receives.
#pragma once

#include <cstdint>
#include <string_view>

namespace zq::agents::features {

enum class ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

// 0 means "the state's default severity" when setting, and "none" (named
// "?") on a feature that was never set.
enum class ServiceStateSeverity : uint8_t {
  None = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
};

// "?" for values outside the lists.
std::string_view StateName(ServiceState s);
std::string_view SeverityName(ServiceStateSeverity s);
// States up to Cancelled and Ok are info, SetupRequired and
// TemporaryFailure warn, Failed error.
ServiceStateSeverity DefaultSeverity(ServiceState s);

}  // namespace zq::agents::features
