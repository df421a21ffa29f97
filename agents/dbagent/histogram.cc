/*
 * Builds the fixed-band latency histogram. newHistogram appends the open-ended last band and
 * builds one metric name per band from padded edge texts. Inc counts a latency into its band,
 * AddSpecimen writes every band's count, and Reset zeroes the counts but keeps the bands and
 * names.
 */
#include "agents/dbagent/histogram.h"

#include <algorithm>
#include <limits>

namespace zq::agents::dbagent {

namespace {

std::string LeftPad(const std::string& s, size_t width) {
  if (s.size() >= width) return s;
  return std::string(width - s.size(), '0') + s;
}

}  // namespace

histogram newHistogram(size_t minPadding, std::string minUnitStr, std::string maxUnitStr, std::vector<band> bands) {
  size_t width = minPadding;
  // Only the bands' texts and minPadding set the width; the min and max texts do not widen it.
  for (const auto& b : bands) width = std::max(width, b.unitStr.size());
  bands.push_back(band{0, std::numeric_limits<double>::infinity(), maxUnitStr});

  histogram h;
  h.padding_ = std::string(width, '0');
  std::string lower = LeftPad(minUnitStr, width);
  for (size_t i = 0; i < bands.size(); ++i) {
    // Each upper text becomes the next band's lower, so the names chain; the appended last band's
    // text stays unpadded, as in "band_1000000us_inf".
    std::string upper = i + 1 == bands.size() ? bands[i].unitStr : LeftPad(bands[i].unitStr, width);
    h.names_.push_back("host.totals.queries.latency.band_" + lower + "_" + upper + ".count");
    lower = upper;
  }
  h.minUnitStr_ = std::move(minUnitStr);
  h.maxUnitStr_ = std::move(maxUnitStr);
  h.bands_ = std::move(bands);
  return h;
}

void histogram::Inc(double seconds) {
  // The negated comparison also drops NaN, which compares false.
  if (!(seconds > 0.000001)) return;  // 1 µs or less (or not a number)
  // Only the finite bands are searched; anything above the last finite edge, infinity included,
  // goes to the last band.
  for (size_t i = 0; i + 1 < bands_.size(); ++i) {
    if (seconds <= bands_[i].max) {
      bands_[i].count += 1;
      return;
    }
  }
  bands_.back().count += 1;
}

void histogram::Reset() {
  for (auto& b : bands_) b.count = 0;
}

void histogram::AddSpecimen(core::telemetry::Sample& sample) const {
  for (size_t i = 0; i < bands_.size(); ++i) {
    core::telemetry::AddPoint(sample, names_[i], static_cast<double>(bands_[i].count), core::telemetry::kCount);
  }
}

std::vector<band> queryLatencyBands() {
  return {
      {0, 0.0001, "100us"},   {0, 0.0005, "500us"},   {0, 0.001, "1000us"},   {0, 0.005, "5000us"},
      {0, 0.01, "10000us"},   {0, 0.02, "20000us"},   {0, 0.04, "40000us"},   {0, 0.08, "80000us"},
      {0, 0.16, "160000us"},  {0, 0.32, "320000us"},  {0, 0.64, "640000us"},  {0, 1.0, "1000000us"},
  };
}

histogram newQueryLatencyHistogram() { return newHistogram(9, "0us", "inf", queryLatencyBands()); }

}  // namespace zq::agents::dbagent
