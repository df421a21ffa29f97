/*
 * Turns a sample's point map into the flat observation list a sender encodes, optionally after
 * adding a point that counts the sample's own points.
 */
#include "core/aggregator/observations.h"

#include "core/telemetry/scrub.h"

namespace zq::core::aggregator {

std::string SelfMetricName(std::string_view agentName) {
  return "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

void AddSelfMetric(telemetry::Sample& sample, const std::string& name) {
  if (sample.Points.empty() || name.empty()) return;
  // Counted before the point is added, so a sample of 4 points gains a fifth with value 4.
  const double before = static_cast<double>(sample.Points.size());
  telemetry::AddPoint(sample, name, before, telemetry::kCount);
}

void TakeObservations(telemetry::Sample& sample, std::vector<telemetry::Observation>& out) {
  out.clear();
  out.reserve(sample.Points.size());
  for (auto& [key, spec] : sample.Points) {
    out.push_back(telemetry::Observation{sample.Host, std::move(spec.Name), spec.Value, spec.Type,
                                         sample.Timestamp, 0});
  }
}

}  // namespace zq::core::aggregator
