// SamplePacketStats: one capture device's statistics every second.
//
// Contract:
// - On each tick asks `stats` of the device's sniffer. An out-of-range
//   error (the sniffer is gone: end of stream) ends the task; any other
//   error writes "PacketStats: <error>" as a warning and skips that tick.
// - Points, under "agents.all.libpcap." + the scrubbed device name:
//   .packets_received/.packets_captured/.packets_dropped/.packets_ifdropped
//   (running totals, the sniffer's own, not multiplied), one
//   .packets_decerr_NAME.tput per decode-error name, and
//   .connections_tracked.count (gauge).
// - With sendGlobalStats, while the database is alive, also
//   "host.status.bytes_received" and "host.status.bytes_sent": the
//   process-wide request and response bytes times the subsampling
//   multiplier (running totals).
// - Returns also when the tick queue is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "agents/proto/pcap/pkt/stat.h"
#include "agents/queryagent/stats_task.h"

namespace zq::agents::queryagent {

struct PacketStatsSources {
  // The sniffer's GetPacketStats.
  std::function<absl::StatusOr<proto::pcap::pkt::Stat>()> stats;
  // Request and response bytes since start (the capture group's GlobalStats).
  std::function<std::pair<uint64_t, uint64_t>()> globalBytes;
  // The liveness checkpoint (dbstatus::IsAlive).
  std::function<bool()> dbAlive;
};

struct PacketStatsSettings {
  StatsTaskSettings task;
  std::string device;
  bool sendGlobalStats = false;
  uint64_t multiplier = 1;  // subsampling multiplier
};

// The points of one tick.
void AddPacketStatsPoints(core::telemetry::Sample& sample, const PacketStatsSettings& settings,
                          const proto::pcap::pkt::Stat& stat, const PacketStatsSources& sources);

void SamplePacketStats(const PacketStatsSources& sources, TickQueue& ticks, StatsQueue& stats,
                       const PacketStatsSettings& settings);

}  // namespace zq::agents::queryagent
