/*
 * Produces one sample per tick. AddPacketStatsPoints writes the sniffer's counters under a
 * per-device prefix, optionally followed by process-wide byte totals. SamplePacketStats pulls a
 * Stat on each tick, builds the sample stamped with that tick and emits it. It stops when the
 * ticks end or the sniffer reports out of range.
 */
#include "agents/queryagent/packet_stats.h"

#include "core/telemetry/scrub.h"
#include "log/log.h"

namespace zq::agents::queryagent {

void AddPacketStatsPoints(core::telemetry::Sample& sample, const PacketStatsSettings& settings,
                          const proto::pcap::pkt::Stat& stat, const PacketStatsSources& sources) {
  using core::telemetry::AddPoint;
  using core::telemetry::kGauge;
  using core::telemetry::kRunningTotal;
  const std::string prefix = "agents.all.libpcap." + core::telemetry::ScrubMetricNameComponent(settings.device);
  AddPoint(sample, prefix + ".packets_received.tput", stat.Received, kRunningTotal);
  AddPoint(sample, prefix + ".packets_captured.tput", stat.Captured, kRunningTotal);
  AddPoint(sample, prefix + ".packets_dropped.tput", stat.Dropped, kRunningTotal);
  AddPoint(sample, prefix + ".packets_ifdropped.tput", stat.IfDropped, kRunningTotal);
  for (const auto& [name, count] : stat.DecodeErr) {
    AddPoint(sample, prefix + ".packets_decerr_" + name + ".tput", count, kRunningTotal);
  }
  AddPoint(sample, prefix + ".connections_tracked.count", stat.ConnTracked, kGauge);
  // Each source function is tested for emptiness before use, and dbAlive is called only when the
  // setting and both functions are present.
  if (settings.sendGlobalStats && sources.globalBytes && sources.dbAlive && sources.dbAlive()) {
    const auto [requestBytes, responseBytes] = sources.globalBytes();
    // Multiplied in uint64_t before the conversion: 1000 request bytes with multiplier 4 give
    // 4000.
    AddPoint(sample, "host.status.bytes_received", static_cast<double>(requestBytes * settings.multiplier),
             kRunningTotal);
    AddPoint(sample, "host.status.bytes_sent", static_cast<double>(responseBytes * settings.multiplier),
             kRunningTotal);
  }
}

void SamplePacketStats(const PacketStatsSources& sources, TickQueue& ticks, StatsQueue& stats,
                       const PacketStatsSettings& settings) {
  while (auto tick = ticks.recv()) {
    absl::StatusOr<proto::pcap::pkt::Stat> stat = sources.stats();
    // Out of range ends the task with no sample for this tick; other errors skip only this tick.
    if (absl::IsOutOfRange(stat.status())) return;
    if (!stat.ok()) {
      log::Warnf("PacketStats: {}", std::string(stat.status().message()));
      continue;
    }
    auto sample = NewSample(settings.task.hostId, *tick);
    AddPacketStatsPoints(sample, settings, *stat, sources);
    Emit(stats, std::move(sample), settings.task.dryRun);
  }
}

}  // namespace zq::agents::queryagent
