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
  bool errorLogged = false;  // the line of the first error of this interval is out

  // "<sender>(<addr>)[ (exiting)]: cntMetrics=..  cntBytes=..  cntWrites=..
  // cntWriteErrors=.. (last error: ..)"; then every count is reset.
  void LogAndReset(Logger& logger, std::string_view sender, std::string_view addr, bool exiting);
  // At the first write error of an interval, one line at once, so a peer
  // that stopped taking points is seen before the next statistics line:
  // "<sender>(<addr>): write failed, what cannot be sent is dropped (counted
  // in the statistics line): <last error>".
  template <class AddrFn>
  void LogFirstError(Logger& logger, std::string_view sender, AddrFn addr) {
    if (errorLogged || cntWriteErrors == 0) return;
    errorLogged = true;
    LogError(logger, sender, addr());
  }

 private:
  void LogError(Logger& logger, std::string_view sender, std::string_view addr);
};

}  // namespace zq::core::aggregator
