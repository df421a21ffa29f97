// The traffic counts every sender keeps, logged every ten minutes and at
// the end, then reset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/aggregator/logger.h"

namespace zq::core::aggregator {

struct SenderCounters {
  int64_t cntMetrics = 0;      // points encoded
  int64_t cntBytes = 0;        // bytes handed to Write
  int64_t cntWrites = 0;       // calls of Write
  int64_t cntWriteErrors = 0;  // failed or short writes, and points dropped
  std::optional<std::string> lastError;

  // "<sender>(<addr>)[ (exiting)]: cntMetrics=..  cntBytes=..  cntWrites=..
  // cntWriteErrors=.. (last error: ..)"; then every count is reset.
  void LogAndReset(Logger& logger, std::string_view sender, std::string_view addr, bool exiting);
};

}  // namespace zq::core::aggregator
