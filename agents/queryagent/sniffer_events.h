// SampleSnifferEvents: the sniffers' connection events as running totals.
//
// Contract:
// - Counts every connection-state code 1..9 (others are ignored) and on each
//   tick sends, under "agents.zq_mysql_query.connections", the nine totals
//   ('d') and ".tracked.count" ('g'): opened (1, 2, 3) less closed (4..8).
// - The totals live in a SnifferEventTotals that the frame keeps, so a run
//   restarted after a fault goes on counting from where the last run
//   stopped: a running total never falls back to 0 (which the aggregator
//   would read as a huge negative rate). A connection opened before the
//   totals existed may still close after; the tracked gauge then stays at 0
//   instead of wrapping around to 2^64 - n.
// - Returns when either queue is closed. Events counted since the last
//   tick then go out in one last sample (stamped one second after that
//   tick): under load the tick after a capture's end can come before its
//   last events, and the stop must not leave them untold.
#pragma once

#include <array>
#include <cstdint>

#include "agents/proto/tcp/sniffer/tcp_connection.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/queryagent/stats_task.h"

namespace zq::agents::queryagent {

using proto::tcp::sniffer::ConnectionEventQueue;
using proto::tcp::sniffer::ConnectionState;

struct SnifferEventTotals {
  std::array<uint64_t, 10> byCode{};  // index = code; 0 unused
  // Opened less closed, 0 when more were seen closing than opening.
  uint64_t Tracked() const;
};

// The points of one tick.
void AddSnifferEventPoints(core::telemetry::Sample& sample, const SnifferEventTotals& totals);

void SampleSnifferEvents(ConnectionEventQueue& events, TickQueue& ticks, StatsQueue& stats,
                         const StatsTaskSettings& settings, SnifferEventTotals& totals);

}  // namespace zq::agents::queryagent
