/*
 * Measures the rate of new tag name/value pairs. Each pair's key goes into a last-seen sketch, and
 * only a pair not definitely seen within timeThreshold seconds adds a unit to the rate detector.
 * The sketch gets room for two windows at the threshold rate. CheckSettings lets the option parser
 * refuse settings before a Detector is built.
 */
#include "agents/queryagent/tagrate/detector.h"

#include <algorithm>
#include <limits>

#include "agents/queryagent/ratedetector/threshold.h"
#include "core/stats/sketch/crc64.h"
#include "core/stats/sketch/rows.h"

namespace zq::agents::queryagent::tagrate {

namespace sketch = core::stats::sketch;

int64_t SketchSizeFor(int64_t size, uint32_t timeThreshold, double threshold) {
  // 2 x threshold x timeThreshold, integer part only; for example, 2 x 10 x 60 = 1200 slots. Per
  // the tests, a negative or NaN rate leaves size unchanged.
  const uint64_t window = ratedetector::UnsignedPart(2 * threshold * timeThreshold);
  // The clamp keeps an enormous window, such as a rate of 1e300, at the int64 maximum instead of
  // overflowing the cast.
  const auto bounded = static_cast<int64_t>(std::min<uint64_t>(window, std::numeric_limits<int64_t>::max()));
  return std::max(size, bounded);
}

std::optional<std::string> CheckSettings(int64_t size, uint32_t timeThreshold, double threshold) {
  if (auto err = ratedetector::CheckThreshold("max-avg-digest-rate", threshold)) return err;
  const int64_t want = SketchSizeFor(size, timeThreshold, threshold);
  // The error names the option the user set when that size is the one used, and otherwise names
  // the derived size.
  if (want == size) return sketch::CheckSketchSize("max-sample-slots", size);
  return sketch::CheckSketchSize("tag-rate sketch (2 x max-avg-digest-rate x 60 s)", want);
}

Detector::Detector(int64_t size, uint32_t timeThreshold, double threshold, const core::sync::Clock& clock)
    : sketch_(SketchSizeFor(size, timeThreshold, threshold)),
      rateDetector_(threshold, clock),
      timeThreshold_(timeThreshold) {}

void Detector::AddTag(std::string_view name, std::string_view value, uint32_t now) {
  // The CRC64 runs over the bytes name, "=", value in sequence. So ("x=", "y") and ("x", "=y")
  // share one key.
  uint64_t key = sketch::Crc64Update(sketch::Crc64Update(sketch::Crc64Update(0, name), "="), value);
  auto seen = sketch_.LookupAndUpdate(key, now);
  // Unsigned subtraction wraps the same way the sketch's stored 32-bit times do, so the comparison
  // below stays consistent near zero.
  const uint32_t windowStart = now - timeThreshold_;  // wraps like the stored times
  // Strict greater-than: a pair last seen exactly timeThreshold seconds ago counts as new again.
  if (!(seen.state == sketch::kDefinitelySeen && seen.last > windowStart)) {
    rateDetector_.Inc(static_cast<int64_t>(now), 1);
  }
}

}  // namespace zq::agents::queryagent::tagrate
