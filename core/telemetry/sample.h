// The metric records every statistics task produces and the aggregator
// senders consume.
//
// A Sample is one second of one host's metric points, keyed by metric name
// (the key equals the specimen's Name). It passes by value through the
// metric-sample queue and its map goes with it: the receiving sender may add
// an entry, so a producer never touches a sample's map after sending it.
//
// An Observation is one point flattened for the wire, carrying its sample's
// host and time stamp. Receivers depend on no order of points.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/ts/ts.h"

namespace zq::core::telemetry {

// Type letters of a metric point.
enum SpecimenType : uint8_t {
  kCount = 'c',         // a count over the last interval
  kGauge = 'g',         // a gauge
  kRunningTotal = 'd',  // a running total
  kTimer = 't',         // a timer in nanoseconds (text encoding only)
};

struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = kGauge;

  bool operator==(const Specimen&) const = default;
};

using Points = std::unordered_map<std::string, Specimen>;

struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp;
  telemetry::Points Points;  // may be empty: no points
};

struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = kGauge;
  ts::Ts Timestamp;
  double Rate = 0;  // left zero by the senders; neither encoding writes it
};

// Adds (or replaces) one point of `sample`, keyed by its name.
inline void AddPoint(Sample& sample, std::string name, double value, uint8_t type) {
  auto key = name;
  sample.Points.insert_or_assign(std::move(key), Specimen{std::move(name), value, type});
}

}  // namespace zq::core::telemetry
