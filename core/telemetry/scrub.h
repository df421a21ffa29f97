// Turning outside text into one component of a metric name.
//
// Contract: ScrubMetricNameComponent keeps 0-9, a-z and "?", lower-cases
// A-Z, and turns every run of other bytes into one "_" (none at the start).
// Pure, byte-wise, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zq::core::telemetry {

std::string ScrubMetricNameComponent(std::string_view text);

}  // namespace zq::core::telemetry
