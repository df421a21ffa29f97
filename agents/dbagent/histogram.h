// histogram: the latency histogram of all queries, written every second as
// one count point per band ("host.totals.queries.latency.band_LOW_HIGH.count")
// and then reset.
//
// Bands are upper-inclusive: a latency goes to the first band whose upper
// edge is at least the latency; the last band (+infinity) takes the rest.
// Latencies of 1 µs or less are not counted. Edge texts are left-padded
// with '0' to a common width so that the names sort by edge; the last
// band's text stays unpadded. The names are built once, at construction.
//
// Owned by the query metrics task; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/telemetry/sample.h"

namespace zq::agents::dbagent {

struct band {
  uint64_t count = 0;
  double max = 0;       // upper edge in seconds
  std::string unitStr;  // text of the upper edge, such as "100us"
};

class histogram {
 public:
  void Inc(double seconds);
  void Reset();
  void AddSpecimen(core::telemetry::Sample& sample) const;

  const std::vector<band>& bands() const { return bands_; }
  const std::string& padding() const { return padding_; }

 private:
  friend histogram newHistogram(size_t minPadding, std::string minUnitStr, std::string maxUnitStr,
                                std::vector<band> bands);
  std::string minUnitStr_;
  std::string maxUnitStr_;
  std::string padding_;
  std::vector<band> bands_;
  std::vector<std::string> names_;  // one metric name per band
};

// The given bands plus a last one up to +infinity labelled maxUnitStr. The
// padding is as long as the longest of minPadding and the bands' unit texts.
histogram newHistogram(size_t minPadding, std::string minUnitStr, std::string maxUnitStr, std::vector<band> bands);

// The twelve bands of the query latency histogram, 100 µs to 1 s.
std::vector<band> queryLatencyBands();

// newHistogram(9, "0us", "inf", queryLatencyBands()).
histogram newQueryLatencyHistogram();

}  // namespace zq::agents::dbagent
