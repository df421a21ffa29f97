// From a sample to the points a sender writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/sample.h"

namespace zq::core::aggregator {

// "agents.<scrubbed agent name>.metrics_sent.count".
std::string SelfMetricName(std::string_view agentName);

// When the sample holds points and the name is not empty, sets the point
// `name` to the number of points the map held before it, type 'c'.
void AddSelfMetric(telemetry::Sample& sample, const std::string& name);

// Replaces `out` with one observation per point of the sample, in the map's
// order, each with the sample's host and time stamp. The names are moved
// out of the sample, which is spent afterwards; `out` keeps its storage, so
// a sender in steady use does not allocate here.
void TakeObservations(telemetry::Sample& sample, std::vector<telemetry::Observation>& out);

}  // namespace zq::core::aggregator
