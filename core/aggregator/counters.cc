#include "core/aggregator/counters.h"

namespace zq::core::aggregator {

void SenderCounters::LogAndReset(Logger& logger, std::string_view sender, std::string_view addr,
                                 bool exiting) {
  logger.Printf("{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})",
                sender, addr, exiting ? " (exiting)" : "", cntMetrics, cntBytes, cntWrites,
                cntWriteErrors, lastError ? *lastError : std::string("<nil>"));
  *this = SenderCounters{};
}

}  // namespace zq::core::aggregator
