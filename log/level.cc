#include "log/level.h"

#include <string>

#include "core/sync/fault.h"

namespace zq::log {

std::string_view String(LogLevel level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < kDisabled || level > kSource) {
    throw core::sync::Fault("log level " + std::to_string(level) + " has no name");
  }
  return kNames[level];
}

}  // namespace zq::log
