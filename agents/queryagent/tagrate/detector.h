// Detector: the rate of new tag name/value pairs. A pair counts as new
// when it was not definitely seen within the last timeThreshold seconds;
// each new pair adds one unit to a bucketed rate detector.
//
// Not thread-safe; the query metrics task owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/queryagent/ratedetector/detector.h"
#include "core/stats/sketch/lastseen32p.h"
#include "core/sync/clock.h"

namespace zq::agents::queryagent::tagrate {

// max(size, integer part of 2 * threshold * timeThreshold): room for the
// pairs of two time windows at the threshold rate.
int64_t SketchSizeFor(int64_t size, uint32_t timeThreshold, double threshold);

// Empty when a detector with these settings can be built; else the error
// text, for the option parser (max-sample-slots and max-avg-digest-rate).
std::optional<std::string> CheckSettings(int64_t size, uint32_t timeThreshold, double threshold);

class Detector {
 public:
  // Throws process::Fault("NewSketch unsupported size") when CheckSettings
  // refuses the settings.
  Detector(int64_t size, uint32_t timeThreshold, double threshold,
           const core::sync::Clock& clock = core::sync::SystemClock());

  // Counts the pair at `now` (Unix seconds).
  void AddTag(std::string_view name, std::string_view value, uint32_t now);

  bool HighRate() const { return rateDetector_.HighRate(); }
  bool Primed() const { return rateDetector_.Primed(); }
  double RealRate() const { return rateDetector_.RealRate(); }
  const ratedetector::Detector& rateDetector() const { return rateDetector_; }
  const core::stats::sketch::lastseen32p::Sketch& sketch() const { return sketch_; }

 private:
  core::stats::sketch::lastseen32p::Sketch sketch_;
  ratedetector::Detector rateDetector_;
  uint32_t timeThreshold_;
};

inline Detector NewDetector(int64_t size, uint32_t timeThreshold, double threshold,
                            const core::sync::Clock& clock = core::sync::SystemClock()) {
  return Detector(size, timeThreshold, threshold, clock);
}

}  // namespace zq::agents::queryagent::tagrate
