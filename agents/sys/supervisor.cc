/*
 * Reports whether the supervisor variable is set to a non-empty value, logging the first answer
 * once.
 */
#include "agents/sys/supervisor.h"

#include <atomic>
#include <cstdlib>

#include "log/log.h"

namespace zq::agents::sys {

bool IsSupervisorChild() {
  // exchange lets exactly one call log, even when calls race.
  static std::atomic<bool> logged{false};
  const char* v = std::getenv("__ZQ_SUPERVISOR");
  bool child = v != nullptr && *v != '\0';
  if (!logged.exchange(true)) log::Debugf("IsSupervisorChild {}", child ? "true" : "false");
  return child;
}

}  // namespace zq::agents::sys
