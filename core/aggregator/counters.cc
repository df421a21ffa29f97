/*
 * Formats the sender's two kinds of log line: the statistics line, after which assigning a default
 * object clears every field, lastError and errorLogged included, so the next interval can log its
 * own first error; and the immediate first-error line that LogFirstError reaches.
 */
#include "core/aggregator/counters.h"

namespace zq::core::aggregator {

void SenderCounters::LogAndReset(Logger& logger, std::string_view sender, std::string_view addr,
                                 bool exiting) {
  logger.Printf("{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})",
                sender, addr, exiting ? " (exiting)" : "", cntMetrics, cntBytes, cntWrites,
                cntWriteErrors, lastError ? *lastError : std::string("<nil>"));
  *this = SenderCounters{};
}

void SenderCounters::LogError(Logger& logger, std::string_view sender, std::string_view addr) {
  logger.Printf("{}({}): write failed, what cannot be sent is dropped (counted in the statistics line): {}",
                sender, addr, lastError ? *lastError : std::string("<nil>"));
}

}  // namespace zq::core::aggregator
