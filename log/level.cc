/*
 * Maps a level number to its tag name by indexing a table in level order; numbers outside 0..7
 * throw a Fault instead of reading past the table.
 */
#include "log/level.h"

#include <string>

#include "process/fault.h"

namespace zq::log {

std::string_view String(LogLevel level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < kDisabled || level > kSource) {
    throw process::Fault("log level " + std::to_string(level) + " has no name");
  }
  return kNames[level];
}

}  // namespace zq::log
