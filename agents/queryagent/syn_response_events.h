// SampleSynResponseEvents: SYN-to-first-response latencies per second.
//
// Contract: between two ticks counts the latencies received and sums them,
// a latency of 0 or less counting as 1000 ns; each tick sends
// "host.connections.tput" (the count) and "host.connections.time_us" (the
// sum in microseconds), both gauges, then starts again from zero. Returns
// when either queue is closed; latencies counted since the last tick then
// go out in one last sample (stamped one second after that tick). At the
// stop the tick queue closes first (the latency queue closes only after
// the metric-sample queue), so that is when this last sample is sent.
#pragma once

#include <chrono>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/queryagent/stats_task.h"

namespace zq::agents::queryagent {

using proto::tcp::sniffer::SynLatencyQueue;

void SampleSynResponseEvents(SynLatencyQueue& latencies, TickQueue& ticks, StatsQueue& stats,
                             const StatsTaskSettings& settings);

}  // namespace zq::agents::queryagent
