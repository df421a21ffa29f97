/*
 * Maps service states and severities to the names the web API receives, and picks a state's
 * default severity.
 */
#include "agents/features/service_state.h"

namespace zq::agents::features {

std::string_view StateName(ServiceState s) {
  static constexpr std::string_view names[] = {"Uninitialized", "Unsupported", "Disabled",
                                               "Initializing",  "Cancelled",   "Ok",
                                               "SetupRequired", "TemporaryFailure", "Failed"};
  auto v = static_cast<unsigned>(s);
  // The table starts at state 1, so Ok (6) reads names[5]; 0 and anything above 9 give "?".
  return v >= 1 && v <= 9 ? names[v - 1] : "?";
}

std::string_view SeverityName(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::Info:
      return "info";
    case ServiceStateSeverity::Warn:
      return "warn";
    case ServiceStateSeverity::Error:
      return "error";
    // None and any unlisted value give "?".
    default:
      return "?";
  }
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::SetupRequired:
    case ServiceState::TemporaryFailure:
      return ServiceStateSeverity::Warn;
    case ServiceState::Failed:
      return ServiceStateSeverity::Error;
    // Every other value, out-of-range ones included, is info.
    default:
      return ServiceStateSeverity::Info;
  }
}

}  // namespace zq::agents::features
